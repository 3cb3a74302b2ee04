#pragma once
// An editable chooser whose text is the user's own: Qt's editable QComboBox completes what is typed
// from its list ("rec" becomes "Receipt") and adds the text to the list on Enter; both are switched off.
class QComboBox;

void make_free_text_chooser(QComboBox* combo);
