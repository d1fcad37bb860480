#include "mainwindow/save_names.h"

#include "sources/image_io.h"

#include <QRegularExpression>

namespace brennic::mainwindow {

QString complete_extension(const QString& path, const QString& filter)
{
    if (!sources::path_extension(path.toStdString()).empty())
        return path;
    static const QRegularExpression pattern(QStringLiteral("\\*(\\.\\w+)"));
    const QRegularExpressionMatch m = pattern.match(filter);
    return path + (m.hasMatch() ? m.captured(1) : QStringLiteral(".png"));
}

std::pair<QString, QString> both_names(const QString& path)
{
    const QString ext = QString::fromStdString(sources::path_extension(path.toStdString()));
    QString root = path.left(path.size() - ext.size());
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
