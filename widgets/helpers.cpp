#include "widgets/helpers.h"

#include "sources/pixels.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <opencv2/imgproc.hpp>

namespace brennic::widgets {

QImage to_qimage(const cv::Mat& arr)
{
    cv::Mat u8 = sources::to_u8(arr);
    const int h = u8.rows, w = u8.cols;
    if (u8.channels() == 1) {
        if (!u8.isContinuous())
            u8 = u8.clone();
        return QImage(u8.data, w, h, w, QImage::Format_Grayscale8).copy();
    }
    cv::Mat rgb;
    cv::cvtColor(u8, rgb, cv::COLOR_BGR2RGB);
    return QImage(rgb.data, w, h, 3 * w, QImage::Format_RGB888).copy();
}

QScrollArea* scrollable(QWidget* w)
{
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(w);
    w->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    return area;
}

std::pair<QGroupBox*, QVBoxLayout*> make_group(const QString& title)
{
    auto* box = new QGroupBox(title);
    auto* lay = new QVBoxLayout(box);
    lay->setSpacing(3);
    return {box, lay};
}

QLabel* hint_label(const QString& text)
{
    auto* l = new QLabel(text);
    l->setWordWrap(true);
    l->setProperty("hint", true);
    return l;
}

QLabel* title_label(const QString& text)
{
    auto* l = new QLabel(text);
    l->setProperty("title", true);
    return l;
}

QPushButton* primary(QPushButton* btn)
{
    btn->setProperty("primary", true);
    btn->setCursor(Qt::PointingHandCursor);
    return btn;
}

QPushButton* ghost(QPushButton* btn, bool danger)
{
    btn->setProperty("ghost", true);
    if (danger)
        btn->setProperty("danger", true);
    btn->setCursor(Qt::PointingHandCursor);
    return btn;
}

}  // namespace brennic::widgets
