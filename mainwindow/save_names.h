#pragma once
// Names of the save dialogs and of the pair of images saved together. Pure.
#include <QString>

#include <utility>

namespace brennic::mainwindow {

inline const QString SAVE_FILTERS =
    QStringLiteral("PNG 16 bits (*.png);;TIFF 16 bits (*.tif *.tiff);;JPEG 8 bits (*.jpg *.jpeg)");
// Every entry names each extension the stack is written under, so a name
// typed with one of them is kept as typed.
inline const QString STACK_FILTERS = QStringLiteral(
    "TIFF 16 bits (*.tif *.tiff);;PNG 16 bits (*.png);;JPEG 8 bits (*.jpg *.jpeg);;"
    "TIFF 32 bits coma flotante (HDR, sin recortar) (*.tif *.tiff)");

// The processed and the annotated name of a chosen base: one trailing
// "_processat" dropped, then "_processat" and "_anotat" before the extension.
std::pair<QString, QString> both_names(const QString& path);

// True for a ".jpg" or ".jpeg" name, in any case.
bool is_jpeg_name(const QString& path);

}  // namespace brennic::mainwindow
