// The "Apilado" group of the quality page and its profile handlers.
#include "mainwindow/main_window.h"

#include "mainwindow/stack_params.h"
#include "widgets/helpers.h"
#include "widgets/number_fields.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace brennic::mainwindow {

namespace {

// Entries keep the order of the array, so a combo index is also an array index; the after-stack
// choice relies on this. The combo has no parent until the caller puts it in a layout.
template <std::size_t N>
QComboBox* combo_of(const std::array<const char*, N>& items)
{
    auto* cb = new QComboBox;
    for (const char* t : items)
        cb->addItem(QString::fromUtf8(t));
    return cb;
}

}  // namespace

// Builds the group from top to bottom. The order matters in several places: a control gets its
// starting value before its change signal is connected, so that building does not count as a
// user's change, and a handler is called by hand only once the widgets it writes to exist.
void QualityPage::_stack_section(QVBoxLayout* l)
{
    auto [box, gl] = widgets::make_group(QStringLiteral("Apilado"));
    stack_box = box;
    gl->addWidget(widgets::hint_label(QStringLiteral(
        "Alinea y suma los fotogramas elegidos arriba. Elige un perfil; si lo necesitas, ajusta los "
        "detalles en «Opciones avanzadas».")));

    stack_preset = new QComboBox;
    for (const auto& p : STACK_PRESETS)
        stack_preset->addItem(QString::fromUtf8(p.name));
    // Chosen before the connection below, because _apply_stack_preset() writes to ap_cb, shift_sp
    // and scale_cb, which are not created yet. The profile is applied by hand further down.
    stack_preset->setCurrentText(QString::fromUtf8(DEFAULT_STACK_PRESET));
    QObject::connect(stack_preset, &QComboBox::currentTextChanged, &w,
                     [this](const QString& t) { w._guard([&] { _apply_stack_preset(t); }); });
    gl->addWidget(new QLabel(QStringLiteral("Perfil de apilado:")));
    auto* prow = new QHBoxLayout;
    prow->addWidget(stack_preset, 1);
    btn_stack_reset = widgets::ghost(new QPushButton(QStringLiteral("Por defecto")));
    btn_stack_reset->setToolTip(QStringLiteral(
        "Restablece todos los parámetros de apilado: perfil «Estándar», referencia de 20 fotogramas, doble "
        "pasada activada, normalización y ponderación activadas."));
    QObject::connect(btn_stack_reset, &QPushButton::clicked, &w, w._slot([this] { reset_stack_params(); }));
    prow->addWidget(btn_stack_reset);
    gl->addLayout(prow);

    // Ticking this group only shows or hides the controls. start_stack() reads them without
    // looking at the tick, so values changed here still count after the group is closed.
    adv = new QGroupBox(QStringLiteral("Opciones avanzadas"));
    adv->setCheckable(true);
    adv->setChecked(false);
    auto* form = new QFormLayout;
    auto* inner = new QWidget;
    inner->setLayout(form);
    ap_cb = combo_of(AP_SIZES);
    ap_cb->setToolTip(QStringLiteral("Tamaño de los puntos de alineación locales. 64 va bien con seeing normal."));
    shift_sp = new widgets::DecimalSpinBox;
    shift_sp->setRange(1, 40);
    // The box holds a double but takes whole pixels only, like the int shift of the profiles.
    shift_sp->setDecimals(0);
    shift_sp->setSuffix(QStringLiteral(" px"));
    scale_cb = combo_of(OUTPUT_SCALES);
    chk_norm = new QCheckBox(QStringLiteral("Normalizar el brillo de los fotogramas"));
    chk_norm->setChecked(true);
    chk_weight = new QCheckBox(QStringLiteral("Ponderar por calidad"));
    chk_weight->setChecked(true);
    ref_k_sp = new widgets::WholeSpinBox;
    ref_k_sp->setRange(1, 1000);
    ref_k_sp->setValue(DEFAULT_REF_K);
    // One frame is «1 fotograma»: the suffix follows the number.
    const auto frames_suffix = [this](int k) {
        const QString suffix = k == 1 ? QStringLiteral(" fotograma") : QStringLiteral(" fotogramas");
        if (ref_k_sp->suffix() != suffix)
            ref_k_sp->setSuffix(suffix);
    };
    // The value was set before the connection, so no signal has given the box its first suffix;
    // this call does.
    frames_suffix(ref_k_sp->value());
    QObject::connect(ref_k_sp, &QSpinBox::valueChanged, ref_k_sp, frames_suffix);
    ref_k_sp->setToolTip(QStringLiteral(
        "Número de los mejores fotogramas con los que se construye la referencia, a la que se alinean todos "
        "los demás. Con un Sol cambiante, una referencia mayor suele funcionar mejor."));
    chk_dblref = new QCheckBox(QStringLiteral("Doble pasada de referencia (más lento)"));
    chk_dblref->setChecked(DEFAULT_DOUBLE_REF);
    chk_dblref->setToolTip(QStringLiteral(
        "Primero apila los mejores fotogramas de la referencia y usa ese apilado, mucho más limpio, como "
        "referencia del apilado final. Tarda casi el doble; ayuda con porcentajes altos o seeing variable. "
        "Activada por defecto."));
    form->addRow(QStringLiteral("Tamaño de los APs:"), ap_cb);
    form->addRow(QStringLiteral("Desplazamiento local máx.:"), shift_sp);
    form->addRow(QStringLiteral("Escala de salida:"), scale_cb);
    form->addRow(QStringLiteral("Referencia:"), ref_k_sp);
    form->addRow(chk_dblref);
    form->addRow(chk_norm);
    form->addRow(chk_weight);
    // The rows sit in a widget of their own because a group box has no way to fold its contents;
    // hiding that one widget folds them all.
    auto* advl = new QVBoxLayout(adv);
    advl->addWidget(inner);
    // toggled is sent only on a change, and the group was unticked before the connection, so the
    // matching hidden state has to be set here.
    inner->hide();
    QObject::connect(adv, &QGroupBox::toggled, inner, &QWidget::setVisible);
    gl->addWidget(adv);

    chk_ap_show = new QCheckBox(QStringLiteral("Mostrar los APs sobre el fotograma"));
    chk_ap_show->setToolTip(QStringLiteral(
        "Dibuja la rejilla de puntos de alineación con el tamaño elegido en «Opciones avanzadas». Solo "
        "aparecen los puntos con contraste suficiente (los que se usarían de verdad). La rejilla se calcula "
        "sobre el mejor fotograma y se dibuja sin solape; la real se solapa un 50 %."));
    QObject::connect(chk_ap_show, &QCheckBox::toggled, &w, w._slot([this] { _update_ap_overlay(); }));
    // The grid depends on the AP size and the shift as well as on its own check box, so a change
    // to either of them redraws it, including a change made by applying a profile.
    QObject::connect(ap_cb, &QComboBox::currentTextChanged, &w, w._slot([this] { _update_ap_overlay(); }));
    QObject::connect(shift_sp, &QDoubleSpinBox::valueChanged, &w, w._slot([this] { _update_ap_overlay(); }));
    ap_info = widgets::hint_label(QString());
    gl->addWidget(chk_ap_show);
    gl->addWidget(ap_info);

    // The first point at which the profile can be applied: its three controls exist, and so do
    // chk_ap_show and ap_info. The AP list, for one, moves here from its first entry, "Solo global
    // (sin APs)", to "64", which already fires the overlay slot connected above.
    _apply_stack_preset(stack_preset->currentText());

    zone_box = new QGroupBox(QStringLiteral("Solo una zona del Sol (ocasional)"));
    zone_box->setCheckable(true);
    zone_box->setChecked(false);
    auto* zl = new QVBoxLayout(zone_box);
    auto* zinner = new QWidget;
    auto* zv = new QVBoxLayout(zinner);
    zv->setContentsMargins(0, 0, 0, 0);
    zv->addWidget(widgets::hint_label(QStringLiteral(
        "Apila solo un rectángulo del fotograma (p. ej. un grupo de manchas) y lo amplía ×2, ×3 o ×4. Va "
        "mucho más rápido que el disco entero. Para elegir bien los fotogramas, dibuja la zona y vuelve a "
        "analizar la calidad: se medirá solo dentro de la zona.")));
    btn_zone_draw = widgets::primary(new QPushButton(QStringLiteral("Dibujar la zona")));
    btn_zone_draw->setCheckable(true);
    btn_zone_draw->setToolTip(QStringLiteral(
        "Arrastra sobre el fotograma para marcar la zona. Es la misma zona que usa el análisis de calidad."));
    // The two buttons drive each other: this one passes its state to btn_roi, and btn_roi reports
    // its own through _sync_zone_btn(). setChecked() sends nothing when the state is already the
    // wanted one, so the exchange comes to an end. Without btn_roi neither link is made.
    if (btn_roi) {
        QObject::connect(btn_zone_draw, &QPushButton::toggled, btn_roi, &QPushButton::setChecked);
        QObject::connect(btn_roi, &QPushButton::toggled, &w,
                         [this](bool on) { w._guard([&] { _sync_zone_btn(on); }); });
    }
    btn_zone_clear = widgets::ghost(new QPushButton(QStringLiteral("Limpiar")));
    QObject::connect(btn_zone_clear, &QPushButton::clicked, &w, w._slot([this] { clear_roi(); }));
    auto* zrow = new QHBoxLayout;
    zrow->addWidget(btn_zone_draw, 1);
    zrow->addWidget(btn_zone_clear);
    zv->addLayout(zrow);

    zone_scale_cb = combo_of(REGION_SCALES);
    const QString stored = w.settings.value(QStringLiteral("zone_scale"), QStringLiteral("2x")).toString();
    // The stored text may be anything, so it must match a listed entry. A combo that is not
    // editable ignores an unknown text and would stay on its first entry, "1x", instead of the
    // intended default "2x".
    const bool known = std::any_of(REGION_SCALES.begin(), REGION_SCALES.end(),
                                   [&](const char* s) { return stored == QLatin1String(s); });
    // Set before the connections below, so restoring the value does not write it back to the
    // settings.
    zone_scale_cb->setCurrentText(known ? stored : QStringLiteral("2x"));
    QObject::connect(zone_scale_cb, &QComboBox::currentTextChanged, &w, [this](const QString& t) {
        w._guard([&] { w.settings.setValue(QStringLiteral("zone_scale"), t); });
    });
    // Slots run in the order they were connected, so the new scale is already stored when
    // _update_zone_ui() runs.
    QObject::connect(zone_scale_cb, &QComboBox::currentTextChanged, &w, w._slot([this] { _update_zone_ui(); }));
    zone_scale_cb->setToolTip(QStringLiteral(
        "Ampliación de la zona al apilar (el tamaño de la imagen final). En este modo sustituye la «Escala de "
        "salida» de las opciones avanzadas."));
    auto* zform = new QFormLayout;
    zform->addRow(QStringLiteral("Ampliación:"), zone_scale_cb);
    zv->addLayout(zform);
    zone_info = widgets::hint_label(QString());
    zv->addWidget(zone_info);
    zl->addWidget(zinner);
    // As with the advanced options, the box was unticked before the connection, so the hidden
    // state is set by hand.
    zinner->hide();
    QObject::connect(zone_box, &QGroupBox::toggled, zinner, &QWidget::setVisible);
    QObject::connect(zone_box, &QGroupBox::toggled, &w, [this](bool on) { w._guard([&] { _zone_toggled(on); }); });
    gl->addWidget(zone_box);
    // No signal has fired for the zone controls yet, so their first state is filled in directly,
    // after zone_info and zone_scale_cb have been created.
    _update_zone_ui();

    gl->addSpacing(4);
    gl->addWidget(new QLabel(QStringLiteral("Al terminar de apilar:")));
    after_stack_cb = combo_of(AFTER_STACK);
    after_stack_cb->setToolTip(QStringLiteral(
        "El apilado sin procesar (RAW) se obtiene siempre y se queda en memoria para trabajar con él; esto "
        "solo decide qué se escribe en el disco junto al vídeo. Todo se puede guardar después desde "
        "«Guardado»."));
    bool ok = false;
    // Text that is not a number gives 0, and a number out of range goes to the nearest end: 9
    // becomes 3, "No guardar nada", and -2 becomes 0, which asks.
    int idx = w.settings.value(QStringLiteral("after_stack"), 0).toInt(&ok);
    if (!ok)
        idx = 0;
    after_stack_cb->setCurrentIndex(std::clamp(idx, 0, static_cast<int>(AFTER_STACK.size()) - 1));
    // The index is stored, not the text, so the wording of an entry can change freely, but
    // reordering AFTER_STACK would change the meaning of choices already saved.
    QObject::connect(after_stack_cb, &QComboBox::currentIndexChanged, &w,
                     [this](int i) { w._guard([&] { w.settings.setValue(QStringLiteral("after_stack"), i); }); });
    gl->addWidget(after_stack_cb);

    btn_stack = widgets::primary(new QPushButton(QStringLiteral("▶  Apilar los fotogramas seleccionados")));
    QObject::connect(btn_stack, &QPushButton::clicked, &w, w._slot([this] { w.start_stack(); }));
    gl->addSpacing(6);
    gl->addWidget(btn_stack);
    stack_hint = widgets::hint_label(QString());
    gl->addWidget(stack_hint);
    l->addWidget(stack_box);
    // Comes last, when the button and the hint of this section have been created.
    w._update_stack_enabled();
}

// Sets the three controls a profile covers and leaves the reference, normalising and weighting
// alone. "Alta resolución (×2)" gives AP 64, shift 8 and scale "2x". The texts in the table must
// match entries of AP_SIZES and OUTPUT_SCALES, since the combos ignore any other. An unknown name
// changes nothing.
void QualityPage::_apply_stack_preset(const QString& name)
{
    const StackPreset* p = find_stack_preset(name);
    if (!p)
        return;
    ap_cb->setCurrentText(QString::fromUtf8(p->ap));
    shift_sp->setValue(p->shift);
    scale_cb->setCurrentText(QString::fromUtf8(p->scale));
}

void QualityPage::reset_stack_params()
{
    {
        // Without the blocker a change of profile would apply it through the signal and then again
        // below. The inner scope ends the blocking before the other controls are set.
        const QSignalBlocker block(stack_preset);
        stack_preset->setCurrentText(QString::fromUtf8(DEFAULT_STACK_PRESET));
    }
    // Called directly because the standard profile may already be selected while its values were
    // edited by hand; the combo would then send no signal and those edits would stay.
    _apply_stack_preset(QString::fromUtf8(DEFAULT_STACK_PRESET));
    ref_k_sp->setValue(DEFAULT_REF_K);
    chk_dblref->setChecked(DEFAULT_DOUBLE_REF);
    chk_norm->setChecked(true);
    chk_weight->setChecked(true);
    w._status(QStringLiteral("Parámetros de apilado restablecidos a los valores por defecto."), true);
}

}  // namespace brennic::mainwindow
