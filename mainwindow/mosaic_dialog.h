#pragma once
// The modal list of mosaic panels: stacked images, and videos once the
// current work can stack them. Lives for one showing.
#include <QDialog>
#include <QString>
#include <QStringList>

#include <map>

class QListWidget;
class QPushButton;

namespace brennic::widgets {
class Dialogs;
}

namespace brennic::mainwindow {

class MosaicDialog : public QDialog {
public:
    // dialogs: the window's seam for the file dialogs (not owned).
    MosaicDialog(QWidget* parent, widgets::Dialogs& dialogs, QString last_dir, bool can_videos);

    // Appends the new paths (empty and known ones skipped), then sync.
    void add(const QStringList& paths, const QString& kind);
    void remove();
    void sync();
    // The panels' full paths, top to bottom.
    QStringList paths() const;

    QListWidget* lst = nullptr;
    QPushButton* b_img = nullptr;
    QPushButton* b_vid = nullptr;
    QPushButton* b_del = nullptr;
    QPushButton* b_go = nullptr;
    std::map<QString, QString> kinds;  // full path -> "image" or "video"

private:
    widgets::Dialogs& dialogs_;
    QString last_dir_;
};

// On when at least one panel is a video.
bool mosaic_has_video(const QStringList& paths, const std::map<QString, QString>& kinds);

}  // namespace brennic::mainwindow
