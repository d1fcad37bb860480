#pragma once
// The window's settings store: Qt's own file store with two faults of its
// file handling mended. The application's own file, when it is not a settings
// file (garbage, another encoding, cut where Qt cannot parse it) or cannot be
// read, is moved aside under a dated name before anything is written, and
// the window says once that the settings were reset. Every write is checked
// on the disc, because Qt reports success after its last flush failed and
// leaves an empty or cut file: the earlier file is then put back and the
// failure is said once. Copies of the program running at once check their
// writes in turn, so none puts its older file back over another's write.
// Threading: GUI thread only, like the window that owns it.
#include <QByteArray>
#include <QSettings>
#include <QString>

#include <functional>

namespace brennic::mainwindow {

class SettingsStore : public QSettings {
public:
    SettingsStore(const QString& organization, const QString& application);
    ~SettingsStore() override;
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Writes what is pending and checks that it reached the file; when it did
    // not, puts the earlier file back and returns false.
    bool checked_sync();
    // The sentence for the status line when the file found at start was
    // reset; empty when it was sound or absent.
    const QString& reset_notice() const { return notice_; }

    // Told once per run of failed writes, with the status-line sentence.
    std::function<void(const QString&)> on_write_failure;

    // The lock file that copies of the program hold around a checked write.
    QString guard_path() const;

protected:
    bool event(QEvent* e) override;
    // Hands the pending changes to Qt's writer; a seam for tests that stand in
    // for a second copy writing at that moment.
    virtual void write_pending();

private:
    SettingsStore(QString notice, const QString& organization, const QString& application);
    static QString set_aside_unreadable(const QString& organization, const QString& application);
    QString restore_earlier();

    // Longest wait for another copy's checked write to end.
    static constexpr int LOCK_WAIT_MS = 5000;

    QByteArray good_;  // the file as last found whole on the disc
    QString notice_;
    bool failure_told_ = false;
};

// True when `bytes` can be a whole file of the store holding `keys` keys:
// Qt writes one line per key, sections and blank lines between, each line
// ending in a newline.
bool settings_file_whole(const QByteArray& bytes, qsizetype keys);

}  // namespace brennic::mainwindow
