// The "Apilado" group of the quality page and its profile handlers.
#include "mainwindow/main_window.h"

#include "mainwindow/stack_params.h"
#include "widgets/helpers.h"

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

template <std::size_t N>
QComboBox* combo_of(const std::array<const char*, N>& items)
{
    auto* cb = new QComboBox;
    for (const char* t : items)
        cb->addItem(QString::fromUtf8(t));
    return cb;
}

}  // namespace

void MainWindow::_stack_section(QVBoxLayout* l)
{
    auto [box, gl] = widgets::make_group(QStringLiteral("Apilado"));
    quality.stack_box = box;
    gl->addWidget(widgets::hint_label(QStringLiteral(
        "Alinea y suma los fotogramas elegidos arriba. Elige un perfil; si lo necesitas, ajusta los "
        "detalles en «Opciones avanzadas».")));

    quality.stack_preset = new QComboBox;
    for (const auto& p : STACK_PRESETS)
        quality.stack_preset->addItem(QString::fromUtf8(p.name));
    quality.stack_preset->setCurrentText(QString::fromUtf8(DEFAULT_STACK_PRESET));
    connect(quality.stack_preset, &QComboBox::currentTextChanged, this,
            [this](const QString& t) { _guard([&] { _apply_stack_preset(t); }); });
    gl->addWidget(new QLabel(QStringLiteral("Perfil de apilado:")));
    auto* prow = new QHBoxLayout;
    prow->addWidget(quality.stack_preset, 1);
    quality.btn_stack_reset = widgets::ghost(new QPushButton(QStringLiteral("Por defecto")));
    quality.btn_stack_reset->setToolTip(QStringLiteral(
        "Restablece todos los parámetros de apilado: perfil «Estándar», referencia de 20 fotogramas, doble "
        "pasada activada, normalización y ponderación activadas."));
    connect(quality.btn_stack_reset, &QPushButton::clicked, this, _slot([this] { reset_stack_params(); }));
    prow->addWidget(quality.btn_stack_reset);
    gl->addLayout(prow);

    quality.adv = new QGroupBox(QStringLiteral("Opciones avanzadas"));
    quality.adv->setCheckable(true);
    quality.adv->setChecked(false);
    auto* form = new QFormLayout;
    auto* inner = new QWidget;
    inner->setLayout(form);
    quality.ap_cb = combo_of(AP_SIZES);
    quality.ap_cb->setToolTip(QStringLiteral("Tamaño de los puntos de alineación locales. 64 va bien con seeing normal."));
    quality.shift_sp = new QDoubleSpinBox;
    quality.shift_sp->setRange(1, 40);
    quality.shift_sp->setDecimals(0);
    quality.shift_sp->setSuffix(QStringLiteral(" px"));
    quality.scale_cb = combo_of(OUTPUT_SCALES);
    quality.chk_norm = new QCheckBox(QStringLiteral("Normalizar el brillo de los fotogramas"));
    quality.chk_norm->setChecked(true);
    quality.chk_weight = new QCheckBox(QStringLiteral("Ponderar por calidad"));
    quality.chk_weight->setChecked(true);
    quality.ref_k_sp = new QSpinBox;
    quality.ref_k_sp->setRange(1, 1000);
    quality.ref_k_sp->setValue(DEFAULT_REF_K);
    quality.ref_k_sp->setSuffix(QStringLiteral(" fotogramas"));
    quality.ref_k_sp->setToolTip(QStringLiteral(
        "Número de los mejores fotogramas con los que se construye la referencia, a la que se alinean todos "
        "los demás. Con un Sol cambiante, una referencia mayor suele funcionar mejor."));
    quality.chk_dblref = new QCheckBox(QStringLiteral("Doble pasada de referencia (más lento)"));
    quality.chk_dblref->setChecked(DEFAULT_DOUBLE_REF);
    quality.chk_dblref->setToolTip(QStringLiteral(
        "Primero apila los mejores fotogramas de la referencia y usa ese apilado, mucho más limpio, como "
        "referencia del apilado final. Tarda casi el doble; ayuda con porcentajes altos o seeing variable. "
        "Activada por defecto."));
    form->addRow(QStringLiteral("Tamaño de los APs:"), quality.ap_cb);
    form->addRow(QStringLiteral("Desplazamiento local máx.:"), quality.shift_sp);
    form->addRow(QStringLiteral("Escala de salida:"), quality.scale_cb);
    form->addRow(QStringLiteral("Referencia:"), quality.ref_k_sp);
    form->addRow(quality.chk_dblref);
    form->addRow(quality.chk_norm);
    form->addRow(quality.chk_weight);
    auto* advl = new QVBoxLayout(quality.adv);
    advl->addWidget(inner);
    inner->hide();
    connect(quality.adv, &QGroupBox::toggled, inner, &QWidget::setVisible);
    gl->addWidget(quality.adv);

    quality.chk_ap_show = new QCheckBox(QStringLiteral("Mostrar los APs sobre el fotograma"));
    quality.chk_ap_show->setToolTip(QStringLiteral(
        "Dibuja la rejilla de puntos de alineación con el tamaño elegido en «Opciones avanzadas». Solo "
        "aparecen los puntos con contraste suficiente (los que se usarían de verdad). La rejilla se calcula "
        "sobre el mejor fotograma y se dibuja sin solape; la real se solapa un 50 %."));
    connect(quality.chk_ap_show, &QCheckBox::toggled, this, _slot([this] { _update_ap_overlay(); }));
    connect(quality.ap_cb, &QComboBox::currentTextChanged, this, _slot([this] { _update_ap_overlay(); }));
    connect(quality.shift_sp, &QDoubleSpinBox::valueChanged, this, _slot([this] { _update_ap_overlay(); }));
    quality.ap_info = widgets::hint_label(QString());
    gl->addWidget(quality.chk_ap_show);
    gl->addWidget(quality.ap_info);

    _apply_stack_preset(quality.stack_preset->currentText());

    quality.zone_box = new QGroupBox(QStringLiteral("Solo una zona del Sol (ocasional)"));
    quality.zone_box->setCheckable(true);
    quality.zone_box->setChecked(false);
    auto* zl = new QVBoxLayout(quality.zone_box);
    auto* zinner = new QWidget;
    auto* zv = new QVBoxLayout(zinner);
    zv->setContentsMargins(0, 0, 0, 0);
    zv->addWidget(widgets::hint_label(QStringLiteral(
        "Apila solo un rectángulo del fotograma (p. ej. un grupo de manchas) y lo amplía ×2, ×3 o ×4. Va "
        "mucho más rápido que el disco entero. Para elegir bien los fotogramas, dibuja la zona y vuelve a "
        "analizar la calidad: se medirá solo dentro de la zona.")));
    quality.btn_zone_draw = widgets::primary(new QPushButton(QStringLiteral("Dibujar la zona")));
    quality.btn_zone_draw->setCheckable(true);
    quality.btn_zone_draw->setToolTip(QStringLiteral(
        "Arrastra sobre el fotograma para marcar la zona. Es la misma zona que usa el análisis de calidad."));
    if (quality.btn_roi) {
        connect(quality.btn_zone_draw, &QPushButton::toggled, quality.btn_roi, &QPushButton::setChecked);
        connect(quality.btn_roi, &QPushButton::toggled, this, [this](bool on) { _guard([&] { _sync_zone_btn(on); }); });
    }
    quality.btn_zone_clear = widgets::ghost(new QPushButton(QStringLiteral("Limpiar")));
    connect(quality.btn_zone_clear, &QPushButton::clicked, this, _slot([this] { clear_roi(); }));
    auto* zrow = new QHBoxLayout;
    zrow->addWidget(quality.btn_zone_draw, 1);
    zrow->addWidget(quality.btn_zone_clear);
    zv->addLayout(zrow);

    quality.zone_scale_cb = combo_of(REGION_SCALES);
    const QString stored = settings.value(QStringLiteral("zone_scale"), QStringLiteral("2x")).toString();
    const bool known = std::any_of(REGION_SCALES.begin(), REGION_SCALES.end(),
                                   [&](const char* s) { return stored == QLatin1String(s); });
    quality.zone_scale_cb->setCurrentText(known ? stored : QStringLiteral("2x"));
    connect(quality.zone_scale_cb, &QComboBox::currentTextChanged, this, [this](const QString& t) {
        _guard([&] { settings.setValue(QStringLiteral("zone_scale"), t); });
    });
    connect(quality.zone_scale_cb, &QComboBox::currentTextChanged, this, _slot([this] { _update_zone_ui(); }));
    quality.zone_scale_cb->setToolTip(QStringLiteral(
        "Ampliación de la zona al apilar (el tamaño de la imagen final). En este modo sustituye la «Escala de "
        "salida» de las opciones avanzadas."));
    auto* zform = new QFormLayout;
    zform->addRow(QStringLiteral("Ampliación:"), quality.zone_scale_cb);
    zv->addLayout(zform);
    quality.zone_info = widgets::hint_label(QString());
    zv->addWidget(quality.zone_info);
    zl->addWidget(zinner);
    zinner->hide();
    connect(quality.zone_box, &QGroupBox::toggled, zinner, &QWidget::setVisible);
    connect(quality.zone_box, &QGroupBox::toggled, this, [this](bool on) { _guard([&] { _zone_toggled(on); }); });
    gl->addWidget(quality.zone_box);
    _update_zone_ui();

    gl->addSpacing(4);
    gl->addWidget(new QLabel(QStringLiteral("Al terminar de apilar:")));
    quality.after_stack_cb = combo_of(AFTER_STACK);
    quality.after_stack_cb->setToolTip(QStringLiteral(
        "El apilado sin procesar (RAW) se obtiene siempre y se queda en memoria para trabajar con él; esto "
        "solo decide qué se escribe en el disco junto al vídeo. Todo se puede guardar después desde "
        "«Guardado»."));
    bool ok = false;
    int idx = settings.value(QStringLiteral("after_stack"), 0).toInt(&ok);
    if (!ok)
        idx = 0;
    quality.after_stack_cb->setCurrentIndex(std::clamp(idx, 0, static_cast<int>(AFTER_STACK.size()) - 1));
    connect(quality.after_stack_cb, &QComboBox::currentIndexChanged, this, [this](int i) {
        _guard([&] { settings.setValue(QStringLiteral("after_stack"), i); });
    });
    gl->addWidget(quality.after_stack_cb);

    quality.btn_stack = widgets::primary(new QPushButton(QStringLiteral("▶  Apilar los fotogramas seleccionados")));
    connect(quality.btn_stack, &QPushButton::clicked, this, _slot([this] { start_stack(); }));
    gl->addSpacing(6);
    gl->addWidget(quality.btn_stack);
    quality.stack_hint = widgets::hint_label(QString());
    gl->addWidget(quality.stack_hint);
    l->addWidget(quality.stack_box);
    _update_stack_enabled();
}

void MainWindow::_apply_stack_preset(const QString& name)
{
    const StackPreset* p = find_stack_preset(name);
    if (!p)
        return;
    quality.ap_cb->setCurrentText(QString::fromUtf8(p->ap));
    quality.shift_sp->setValue(p->shift);
    quality.scale_cb->setCurrentText(QString::fromUtf8(p->scale));
}

void MainWindow::reset_stack_params()
{
    {
        const QSignalBlocker block(quality.stack_preset);
        quality.stack_preset->setCurrentText(QString::fromUtf8(DEFAULT_STACK_PRESET));
    }
    _apply_stack_preset(QString::fromUtf8(DEFAULT_STACK_PRESET));
    quality.ref_k_sp->setValue(DEFAULT_REF_K);
    quality.chk_dblref->setChecked(DEFAULT_DOUBLE_REF);
    quality.chk_norm->setChecked(true);
    quality.chk_weight->setChecked(true);
    _status(QStringLiteral("Parámetros de apilado restablecidos a los valores por defecto."), true);
}

}  // namespace brennic::mainwindow
