/*
 * Switches off completion and insertion so the typed text stays untouched.
 */
#include "ui/free_text_chooser.h"

#include <QComboBox>

void make_free_text_chooser(QComboBox* combo)
{
    combo->setEditable(true);
    combo->setCompleter(nullptr);
    combo->setInsertPolicy(QComboBox::NoInsert);
}
