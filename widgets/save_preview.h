#pragma once
// The saving step's two panes: the image without annotations (left) and with
// them (right), with linked zoom and pan. GUI thread only.
#include <QWidget>

class QCheckBox;
class QImage;

namespace brennic::widgets {

class PanView;

class SavePreview : public QWidget {
    Q_OBJECT
public:
    SavePreview();

    // Null images mean "none". After every call the right pane shows the
    // region of the left pane, whatever the link box says.
    void set_images(const QImage& plain, const QImage& annotated);
    // Copies src's scale, offset and fit mode onto dst while linked.
    void _sync(PanView* src, PanView* dst);

    PanView* left;
    PanView* right;
    bool _lock = false;
    QCheckBox* chk_link;
};

}  // namespace brennic::widgets
