// The HDR tab and the colour neutralisation it offers for colour stacks.
#include "mainwindow/main_window.h"

#include "core/text.h"
#include "processing/colour.h"
#include "processing/sky.h"
#include "widgets/helpers.h"
#include "widgets/param_slider.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace brennic::mainwindow {

// Builds the range compression group and the group for colour photos. All sliders here are made
// with S, so a change asks for the ordinary preview, and _hdr_neutralize later finds the sky
// slider by its key "hdr_bg".
void ProcessingPage::_proc_tab_hdr(QVBoxLayout* col)
{
    const QString pct = QStringLiteral("{:.0f} %");
    auto [g_dr, dl] = widgets::make_group(QStringLiteral("Compresión del rango dinámico"));
    dl->addWidget(widgets::hint_label(QStringLiteral(
        "Acerca las zonas oscuras (protuberancias, filamentos débiles) a las brillantes sin quemar el disco ni "
        "aplanar el detalle. Trabaja sobre el apilado o la imagen abierta.")));
    S(dl, "hdr_amount", QStringLiteral("Compresión"), pct,
      QStringLiteral("Cuánto se comprime la diferencia de luz entre zonas (en escala logarítmica). El blanco no se "
                     "mueve, lo oscuro sube. El fondo por debajo del ruido del cielo no se aclara. 0 = "
                     "desactivado."));
    S(dl, "hdr_detail", QStringLiteral("Detalle local"), QStringLiteral("{:.0f}"),
      QStringLiteral("Contraste local añadido sobre la imagen comprimida (estructura de las protuberancias)."));
    S(dl, "hdr_radius", QStringLiteral("Radio"), QStringLiteral("{:.1f} %"),
      QStringLiteral("Tamaño de las zonas que se comprimen, en % del lado de la imagen. Más pequeño = más local "
                     "(más dramático); más grande = más natural."));
    col->addWidget(g_dr);

    auto [g_raw, rl] = widgets::make_group(QStringLiteral("Fotos en color (RAW)"));
    rl->addWidget(widgets::hint_label(QStringLiteral(
        "Las fotos RAW (NEF, CR2…) se revelan lineales: sin estos ajustes se ven oscuras y con los colores "
        "exagerados. Para los vídeos SER monocromos no hace falta tocarlos.")));
    S(rl, "hdr_bg", QStringLiteral("Quitar el fondo"), pct,
      QStringLiteral("Resta el brillo del cielo (canal por canal): el fondo queda negro y neutro en lugar de marrón "
                     "o rojizo."));
    S(rl, "hdr_chroma", QStringLiteral("Ruido de color"), pct,
      QStringLiteral("Quita las manchas de colores del ruido (sobre todo en el cielo cuando los balances de color "
                     "son fuertes) sin tocar el detalle ni la luminosidad."));
    S(rl, "hdr_gamma", QStringLiteral("Curva de salida"), QStringLiteral("{:.2f}"),
      QStringLiteral("Curva de visualización (gamma) para fotos en color lineales: 2,2 ≈ sRGB, como una foto "
                     "normal. 1,00 = desactivada (vídeos SER monocromos de siempre)."));
    auto* row = new QHBoxLayout;
    auto* neutral = new QPushButton(QStringLiteral("Neutralizar el color"));
    neutral->setToolTip(QStringLiteral("Ajusta los balances de color para que la parte brillante (p. ej. el disco "
                                       "en luz blanca) sea blanca, y quita el fondo del cielo."));
    QObject::connect(neutral, &QPushButton::clicked, &w, w._slot([this] { _hdr_neutralize(false); }));
    row->addWidget(neutral, 1);
    rl->addLayout(row);
    col->addWidget(g_raw);
}

// Measures three channel gains on the stack after sky removal and writes them to the balance
// sliders. Before measuring it resets the palette and makes sure that sky removal is on, so those
// two changes stay even when the measurement throws. With quiet set, just the success message is
// left out; the early refusals are still reported.
void ProcessingPage::_hdr_neutralize(bool quiet)
{
    if (w.work.stack.empty()) {
        w._status(QStringLiteral("Primero hace falta un apilado o una imagen."));
        return;
    }
    // The gains are one per channel and the sliders below exist for blue, green and red, so
    // anything but a three-channel stack is turned away before the controls are touched.
    if (w.work.stack.channels() != 3) {
        w._status(QStringLiteral("La imagen es monocroma: no hay color que neutralizar."));
        return;
    }
    if (palette_cb && palette_cb->currentIndex() != 0) {
        {
            // With its signals blocked the combo box cannot run its own handlers, which is why
            // _sync_color_btn is called by hand right after the block ends.
            const QSignalBlocker block(palette_cb);
            palette_cb->setCurrentIndex(0);
        }
        _sync_color_btn();
    }
    widgets::ParamSlider* bg = sliders.get("hdr_bg");
    // Less than half a percent counts as off and becomes 100. A value chosen by the user stays: at
    // 40 the slider is left alone and the amount below is 0.4. Without a slider the amount is 1.0.
    if (bg && bg->value() < 0.5)
        bg->set_silent(100.0);
    const double amount = (bg ? bg->value() : 100.0) / 100.0;
    // Copying a cv::Mat copies the header and shares the pixels by reference count. The job
    // therefore keeps the buffer alive even if the work state gets another stack meanwhile, at no
    // cost in pixel copies.
    const cv::Mat st = w.work.stack;
    auto job = neutral_job;
    std::array<double, 3> gains{1.0, 1.0, 1.0};
    try {
        // The job captures the stack, the amount and the optional replacement by value and uses
        // neither the page nor its widgets. Keep it so when adding inputs: read them from the
        // controls before this call.
        gains = w._run_heavy(
            [st, amount, job] {
                if (job)
                    return job(st, amount);
                // The sky is taken off with the same amount the slider now holds, so that the
                // gains are measured on the image without that share of the background.
                return processing::neutral_gains(processing::subtract_sky(st, amount));
            },
            QStringLiteral("Analizando el color…"));
    } catch (...) {
        // The palette and the sky removal may already have moved: the preview
        // must show them. The failure itself goes on to the slot's guard.
        w.schedule_process();
        throw;
    }
    // The keys follow the channel order of the gains, blue first, as OpenCV stores colour. The
    // order must match, or the balances would be swapped between red and blue.
    const char* keys[] = {"gain_b", "gain_g", "gain_r"};
    for (int c = 0; c < 3; ++c)
        if (widgets::ParamSlider* s = sliders.get(keys[c]))
            s->set_silent(gains[static_cast<std::size_t>(c)]);
    // The message names red first, so the gains are read backwards: {1.2, 1.0, 0.9} is reported as
    // R 0.90, V 1.00, A 1.20.
    if (!quiet) {
        auto two = [](double v) { return QString::fromStdString(fmt_fixed(v, 2)); };
        w._status(QStringLiteral("Color neutralizado: balances R ") + two(gains[2]) + QStringLiteral(" · V ") +
                  two(gains[1]) + QStringLiteral(" · A ") + two(gains[0]) +
                  QStringLiteral(", fondo del cielo quitado."));
    }
    w.schedule_process();
}

}  // namespace brennic::mainwindow
