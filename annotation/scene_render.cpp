#include "annotation/scene.h"

#include <QGraphicsPixmapItem>
#include <QPainter>

#include <sys/mman.h>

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

struct Mapped {
    std::size_t size;
    uchar* bits;
};

void unmap(void* info)
{
    auto* m = static_cast<Mapped*>(info);
    munmap(m->bits, m->size);
    delete m;
}

}  // namespace

QImage AnnotScene::render_overlay(int w, int h)
{
    clearSelection();
    if (w <= 0 || h <= 0)
        return QImage();
    // Zeroed memory is the transparent fill. The pages are made up front in
    // one call: faulted in by the painter's fill threads one at a time they
    // would contend for the process's page tables.
    const qsizetype bpl = static_cast<qsizetype>(w) * 4;
    auto* layer = new Mapped{static_cast<std::size_t>(bpl) * static_cast<std::size_t>(h), nullptr};
    void* p = mmap(nullptr, layer->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) {
        delete layer;
        throw std::bad_alloc();
    }
    layer->bits = static_cast<uchar*>(p);
    QImage ov(layer->bits, w, h, bpl, QImage::Format_ARGB32_Premultiplied, unmap, layer);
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
