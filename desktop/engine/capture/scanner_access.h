#pragma once
// Scanner access through SANE: one page from a device, or a failure with a text. SANE is not
// thread-safe and keeps process-wide state: one lock serialises every call, so any thread may make
// them (the capture tab scans on a worker thread). Probing is sane_init alone (cheap); devices are
// listed only when a scan asks for them, and listing and scanning take seconds.
#include <QImage>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

namespace scanner {

class ScanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs sane_init on the first call and reports whether it worked; later calls give the same answer.
bool available();
// Why sane_init failed; empty when it worked or has not run.
QString init_error();
// Whether sane_init has run in this process. SANE reads SANE_CONFIG_DIR once per process (its
// backends cache the folder list across sane_exit), so a configuration must be in place before.
bool initialised();

// The device a user chose outside the program (SANE_DEFAULT_DEVICE, as scanimage reads it);
// empty when none is chosen.
QString chosen_device();
// Names of the attached devices (local and network); throws ScanError.
QStringList device_names();
// One page from `device`, converted to 8 bits per sample; none when the scan was cancelled at the
// device. Throws ScanError with SANE's reason.
std::optional<QImage> acquire_page(const QString& device);

}  // namespace scanner
