// The row above the views: panel toggle, view modes, zoom and About.
#include "mainwindow/main_window.h"

#include "annotation/annotator_page.h"
#include "annotation/view.h"

#include "core/identity.h"
#include "widgets/helpers.h"
#include "widgets/image_view.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace brennic::mainwindow {

namespace {

// The key is what set_mode compares and mode_btns is indexed by; the text and tip are only
// displayed, and are read as UTF-8 for their accents.
struct ModeButton {
    const char* key;
    const char* text;
    const char* tip;
};

// The order here is the order on screen. _update_steps looks these keys up with at(), so removing
// or renaming one makes it throw.
constexpr ModeButton kModes[] = {
    {"frame", "Fotograma", "Fotograma del vídeo"},
    {"before", "Antes", "Apilado sin procesar (RAW)"},
    {"after", "Después", "Resultado procesado. Mantén pulsada la barra espaciadora para ver el antes"},
    {"compare", "Comparar", "Antes y después con una barra que puedes arrastrar"},
};

// The 1:1 and fit actions act on whichever view is shown at the click.
void zoom_view(QWidget* v, std::optional<double> scale)
{
    // qobject_cast gives null for another type, and for a null pointer, so an unexpected view is
    // ignored. A scale sets that zoom; no scale means fit.
    if (auto* iv = qobject_cast<widgets::ImageView*>(v)) {
        if (scale)
            iv->set_scale(*scale);
        else
            iv->fit_view();
    } else if (auto* av = qobject_cast<annotation::AnnotView*>(v)) {
        if (scale)
            av->set_scale(*scale);
        else
            av->fit_view();
    }
}

}  // namespace

// Creates the row and keeps pointers to what other methods update later: the mode buttons, the
// zoom label and the panel button. The layout is returned without a parent; the caller has to
// install it in a widget, which then adopts the buttons.
QLayout* WindowFrame::_build_view_bar()
{
    auto* row = new QHBoxLayout;

    btn_panel = new QPushButton(QStringLiteral("☰"));
    btn_panel->setToolTip(QStringLiteral("Oculta/muestra el panel para ver la imagen más grande (Ctrl+B)"));
    btn_panel->setFixedWidth(36);
    QObject::connect(btn_panel, &QPushButton::clicked, &w, w._slot([this] { w.toggle_panel(); }));
    row->addWidget(btn_panel);
    row->addSpacing(8);

    mode_btns.clear();
    // A button group is not a widget and the layout does not own it, so the window is its parent.
    // Being exclusive, it unchecks the old mode when set_mode checks a new one.
    auto* group = new QButtonGroup(&w);
    group->setExclusive(true);
    for (const auto& m : kModes) {
        const QString key = QString::fromLatin1(m.key);
        auto* b = new QPushButton(QString::fromUtf8(m.text));
        b->setObjectName(QStringLiteral("seg"));
        b->setCheckable(true);
        b->setToolTip(QString::fromUtf8(m.tip));
        // The key is captured by value because the loop variable is gone by the time of a click.
        QObject::connect(b, &QPushButton::clicked, &w, w._slot([this, key] { w.set_mode(key); }));
        group->addButton(b);
        row->addWidget(b);
        // The map sorts by key, so "after" comes first in it; the screen order comes from kModes
        // alone.
        mode_btns[key] = b;
    }
    row->addStretch(1);

    // Stays empty until the first _on_zoom call.
    zoom_lbl = new QLabel;
    row->addWidget(zoom_lbl);
    zoom_lbl->setToolTip(QStringLiteral("Zoom: rueda del ratón · doble clic = alterna «Ajustar» y 100 %"));

    auto* b11 = widgets::ghost(new QPushButton(QStringLiteral("1:1")));
    b11->setToolTip(QStringLiteral("Tamaño real al 100 % (1 píxel = 1 píxel)"));
    QObject::connect(b11, &QPushButton::clicked, &w, w._slot([this] { zoom_view(w.active_view(), 1.0); }));
    row->addWidget(b11);
    auto* bfit = widgets::ghost(new QPushButton(QStringLiteral("Ajustar")));
    bfit->setToolTip(QStringLiteral("Ajustar a la ventana"));
    QObject::connect(bfit, &QPushButton::clicked, &w, w._slot([this] { zoom_view(w.active_view(), std::nullopt); }));
    row->addWidget(bfit);

    auto* babout = widgets::ghost(new QPushButton(QStringLiteral("?")));
    babout->setFixedWidth(30);
    babout->setToolTip(QStringLiteral("Acerca de… ") + QString::fromStdString(APP_ORG) +
                       QStringLiteral(" y atajos de teclado (F1)"));
    QObject::connect(babout, &QPushButton::clicked, &w, w._slot([this] { w.show_about(); }));
    row->addWidget(babout);
    return row;
}

}  // namespace brennic::mainwindow
