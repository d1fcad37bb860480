#include "annotation/scene.h"

#include <QGraphicsPixmapItem>
#include <QPainter>

#include <cstdlib>
#include <new>

namespace brennic::annotation {

namespace {

// Puts the scene back as editing needs it, however rendering ends.
class ExportGuard {
public:
    ExportGuard(AnnotScene& scene, QPainter& painter) : scene_(scene), painter_(painter)
    {
        scene_.draw_bg = false;
        scene_.exporting = true;
        if (scene_.bg_item)
            scene_.bg_item->hide();
    }
    ~ExportGuard()
    {
        if (scene_.bg_item)
            scene_.bg_item->show();
        scene_.draw_bg = true;
        scene_.exporting = false;
        painter_.end();
    }
    ExportGuard(const ExportGuard&) = delete;
    ExportGuard& operator=(const ExportGuard&) = delete;

private:
    AnnotScene& scene_;
    QPainter& painter_;
};

}  // namespace

QImage AnnotScene::render_overlay(int w, int h)
{
    clearSelection();
    // Zeroed memory is the transparent fill: the system hands out zero pages,
    // so untouched rows of a large layer cost nothing until read.
    const qsizetype bpl = static_cast<qsizetype>(w) * 4;
    auto* bits = static_cast<uchar*>(std::calloc(static_cast<std::size_t>(bpl) * h, 1));
    if (!bits)
        throw std::bad_alloc();
    QImage ov(bits, w, h, bpl, QImage::Format_ARGB32_Premultiplied, std::free, bits);
    QPainter painter(&ov);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing
                           | QPainter::SmoothPixmapTransform);
    {
        ExportGuard guard(*this, painter);
        render(&painter, QRectF(0, 0, w, h), img_rect, Qt::IgnoreAspectRatio);
    }
    return ov;
}

}  // namespace brennic::annotation
