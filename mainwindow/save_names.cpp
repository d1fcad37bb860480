/*
 * Works out the two file names of a pair saved together and picks out JPEG names, which the image
 * writers store at 8 bits.
 */
#include "mainwindow/save_names.h"

#include "sources/image_io.h"

namespace brennic::mainwindow {

std::pair<QString, QString> both_names(const QString& path)
{
    const QString ext = QString::fromStdString(sources::path_extension(path.toStdString()));
    QString root = path.left(path.size() - ext.size());
    // Ten is the length of the mark: "sun_processat.png" gives itself and "sun_anotat.png".
    if (root.endsWith(QLatin1String("_processat")))
        root.chop(10);
    return {root + QStringLiteral("_processat") + ext, root + QStringLiteral("_anotat") + ext};
}

bool is_jpeg_name(const QString& path)
{
    return path.endsWith(QLatin1String(".jpg"), Qt::CaseInsensitive) ||
           path.endsWith(QLatin1String(".jpeg"), Qt::CaseInsensitive);
}

}  // namespace brennic::mainwindow
