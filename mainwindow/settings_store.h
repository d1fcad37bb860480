#pragma once
// The window's settings store: Qt's own file store with faults of its file
// handling mended. The application's own file, when it is not a settings
// file (garbage, another encoding, text from which Qt reads no key) or cannot
// be read, is moved aside under a dated name before anything is written, and
// the window says once that the settings were reset; a damaged one that Qt
// still reads keys from is moved aside too, and those keys are kept; Qt's
// temporaries of the file that a kill cut off are removed. Every
// write is checked on the disc, because Qt reports success after its last
// flush failed and leaves an empty or cut file (the file as it was just
// before that write is then put back), and its status tells only the first
// error it met, so a write that never reached the file is seen on the file.
// Either failure is said once, with its cause. Copies of the program running
// at once check their writes in turn, so none puts its older file back over
// another's write.
// Threading: GUI thread only, like the window that owns it.
#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace brennic::mainwindow {

class SettingsStore : public QSettings {
public:
    SettingsStore(const QString& organization, const QString& application);
    ~SettingsStore() override;
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Writes what is pending and checks that it reached the file; when it did
    // not, puts back the file as it was before a cut write and returns false.
    bool checked_sync();
    // The sentence for the status line when the file found at start was
    // reset or only partly read; empty when it was sound or absent.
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
    // What the judgement of the file at start leaves: the sentence to say,
    // and the keys read from a damaged file that was moved aside.
    struct Start {
        QString notice;
        QVariantMap kept;
    };
    SettingsStore(Start start, const QString& organization, const QString& application);
    static Start judge_at_start(const QString& organization, const QString& application);
    QVariantMap own_contents();
    QString restore(const QByteArray& bytes);

    // Longest wait for another copy's checked write to end.
    static constexpr int LOCK_WAIT_MS = 5000;

    QVariantMap saved_;  // this store's settings as last found on the disc
    QString notice_;
    bool failure_told_ = false;
};

// True when `bytes` can be a whole file of the store holding `keys` keys:
// Qt writes one line per key, sections and blank lines between, each line
// ending in a newline.
bool settings_file_whole(const QByteArray& bytes, qsizetype keys);

}  // namespace brennic::mainwindow
