// The annotator page's two tabs: the tools and the session data, with the
// scale-bar, stamp and seeing handlers and the data stamp's lines.
#include "annotation/annotator_page.h"

#include "annotation/scale_bar_item.h"
#include "geometry/ephemeris.h"
#include "widgets/helpers.h"
#include "widgets/number_fields.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace brennic::annotation {

namespace {

// Defaults that earlier versions stored for the observatory and the equipment.
const QStringList& retired_defaults()
{
    // Built on the first call and kept for the life of the program. A stored text matches only if
    // it is identical to a whole entry, so one the user has changed by even a character is kept.
    static const QStringList r{QStringLiteral("XXX - Obs. de Morvane"),
                               QStringLiteral("Refractor 102/714 + etalón H-alfa 0,5 Å")};
    return r;
}

}  // namespace

// Creates the widgets, sets their ranges and starting values, and connects the signals last, so
// nothing done while building reaches a handler. The returned widget has no parent: the caller has
// to place it, and the layouts hang the controls below it.
QWidget* AnnotatorPage::_tab_tools()
{
    auto* tab = new QWidget;
    auto* lay = new QVBoxLayout(tab);

    auto [g1, l1] = widgets::make_group(QStringLiteral("Malla heliográfica (Stonyhurst)"));
    btn_grid = new QPushButton(QStringLiteral("Mostrar la malla"));
    btn_grid->setCheckable(true);
    auto* row = new QHBoxLayout;
    row->addWidget(btn_grid);
    l1->addLayout(row);
    // The adjust buttons and the three number fields share this one widget, so they can be shown,
    // hidden or disabled together while btn_grid stays outside it. The zero margins keep them in
    // line with that button.
    grid_tools = new QWidget;
    auto* gl = new QVBoxLayout(grid_tools);
    gl->setContentsMargins(0, 0, 0, 0);
    btn_adjust = new QPushButton(QStringLiteral("Ajustar"));
    btn_adjust->setCheckable(true);
    btn_fit = new QPushButton(QStringLiteral("Auto-disco"));
    btn_fit->setToolTip(QStringLiteral("Vuelve a centrar y dimensionar la malla sobre el disco solar detectado."));
    auto* row2 = new QHBoxLayout;
    row2->addWidget(btn_adjust);
    row2->addWidget(btn_fit);
    gl->addLayout(row2);
    auto* form = new QFormLayout;
    sp_rad = new widgets::DecimalSpinBox;
    // Without a range of its own the field would stop at 99.99, Qt's default maximum, and clamp an
    // ordinary disc radius. One decimal is kept as well, so 512.34 becomes 512.3 here.
    sp_rad->setRange(5.0, 20000.0);
    sp_rad->setDecimals(1);
    sp_rad->setSuffix(QStringLiteral(" px"));
    sp_rad->setToolTip(QStringLiteral("Radio del Sol en píxeles de la imagen (la medida en km depende de él)."));
    sp_rot = new widgets::DecimalSpinBox;
    sp_rot->setRange(-180.0, 180.0);
    sp_rot->setDecimals(1);
    sp_rot->setSingleStep(0.5);
    sp_rot->setSuffix(QStringLiteral(" °"));
    // A step up from 180° goes on at -180°, which is the same angle, so the arrows can turn the
    // grid all the way round without meeting an end stop.
    sp_rot->setWrapping(true);
    sp_rot->setToolTip(
        QStringLiteral("Giro de la malla para que el norte solar coincida con el de la imagen (ángulo P)."));
    sp_b0 = new widgets::DecimalSpinBox;
    // The real B0 stays within about 7.25° either side of zero, so ±10° leaves some room for a
    // correction by hand. It has two decimals where the radius and the rotation have one.
    sp_b0->setRange(-10.0, 10.0);
    sp_b0->setDecimals(2);
    sp_b0->setSingleStep(0.1);
    sp_b0->setSuffix(QStringLiteral(" °"));
    sp_b0->setToolTip(
        QStringLiteral("Inclinación B0 del eje solar respecto al observador (aparece en las efemérides)."));
    form->addRow(QStringLiteral("Radio del Sol:"), sp_rad);
    form->addRow(QStringLiteral("Rotación (ángulo P):"), sp_rot);
    form->addRow(QStringLiteral("B0:"), sp_b0);
    gl->addLayout(form);
    gl->addWidget(widgets::hint_label(
        QStringLiteral("En modo «Ajustar»: arrastra la malla para moverla, el punto amarillo del limbo para "
                       "cambiar el radio y el de arriba del norte para girarla.")));
    l1->addWidget(grid_tools);
    lay->addWidget(g1);

    auto [g2, l2] = widgets::make_group(QStringLiteral("Herramientas de anotación"));
    auto* grid = new QGridLayout;
    btn_region = widgets::primary(new QPushButton(QStringLiteral("+ Región activa  (R)")));
    btn_line = new QPushButton(QStringLiteral("Medir distancia"));
    btn_line->setToolTip(QStringLiteral(
        "Segmento con un extremo en cada punta: da los km y cuántas Tierras caben. Mayús al mover un extremo "
        "fija el ángulo de 15° en 15°. Hace falta la malla, un disco entero o una zona con escala."));
    btn_area = new QPushButton(QStringLiteral("Medir superficie"));
    btn_area->setToolTip(QStringLiteral(
        "Elipse o rectángulo que se puede mover, estirar y girar (punto naranja de arriba; Mayús = de 15° en "
        "15°). Da las dimensiones, el área en km² y en MSH; con la malla, también el área corregida del "
        "escorzo por proyección."));
    cb_area = new QComboBox;
    // The second argument is the item's data, a key that does not depend on the wording: the shown
    // text can be changed or translated without touching the key.
    cb_area->addItem(QStringLiteral("Superficie: elipse"), QStringLiteral("ellipse"));
    cb_area->addItem(QStringLiteral("Superficie: rectángulo"), QStringLiteral("rect"));
    cb_area->setToolTip(QStringLiteral("Forma de la superficie que se añade con «Medir superficie»."));
    btn_earth = new QPushButton(QStringLiteral("Tierra a escala"));
    btn_earth->setToolTip(QStringLiteral("Añade la Tierra a la misma escala que el Sol de la malla."));
    btn_undo = widgets::ghost(new QPushButton(QStringLiteral("↩ Deshacer")));
    btn_undo->setToolTip(QStringLiteral("Deshacer (Ctrl+Z)"));
    btn_redo = widgets::ghost(new QPushButton(QStringLiteral("↪ Rehacer")));
    btn_redo->setToolTip(QStringLiteral("Rehacer (Ctrl+Y)"));
    btn_del = widgets::ghost(new QPushButton(QStringLiteral("✕ Borrar")), true);
    btn_del->setToolTip(QStringLiteral("Borra la selección (Supr)"));
    // Nothing can be selected while the page is being built, so the button starts disabled.
    btn_del->setEnabled(false);
    grid->addWidget(btn_region, 0, 0, 1, 2);
    grid->addWidget(btn_line, 1, 0);
    grid->addWidget(btn_area, 1, 1);
    grid->addWidget(cb_area, 2, 0);
    grid->addWidget(btn_earth, 2, 1);
    auto* edit_row = new QHBoxLayout;
    edit_row->addWidget(btn_undo);
    edit_row->addWidget(btn_redo);
    edit_row->addStretch(1);
    edit_row->addWidget(btn_del);
    grid->addLayout(edit_row, 3, 0, 1, 2);
    l2->addLayout(grid);
    l2->addWidget(widgets::hint_label(QStringLiteral(
        "Doble clic sobre una región para editarla · Supr para borrar · Ctrl+Z / Ctrl+Y para deshacer y rehacer.")));
    l2->addWidget(widgets::hint_label(QStringLiteral(
        "Medidas: selecciónalas para ver los puntos de control. En una superficie, el punto naranja de arriba "
        "la gira (Mayús = de 15° en 15°).")));
    lay->addWidget(g2);

    auto [g3, l3] = widgets::make_group(QStringLiteral("Barra de escala"));
    chk_scale = new QCheckBox(QStringLiteral("Mostrar la barra de escala"));
    cb_scale = new QComboBox;
    // The position in this list is the bar's mode: _toggle_scale() and _scale_mode() hand the
    // index on as it is, 0 for arc seconds, 1 for kilometres, 2 for both. Reordering the entries
    // would change what a mode number means.
    cb_scale->addItems({QStringLiteral("Segundos de arco"), QStringLiteral("Kilómetros"), QStringLiteral("Ambos")});
    cb_scale->setCurrentIndex(2);
    auto* row3 = new QHBoxLayout;
    row3->addWidget(chk_scale, 1);
    row3->addWidget(cb_scale);
    l3->addLayout(row3);
    l3->addWidget(widgets::hint_label(QStringLiteral(
        "Se calcula con el radio del disco (el de la malla, o el detectado) y el diámetro solar aparente de la "
        "fecha y la hora UT de «Datos de la sesión».")));
    lay->addWidget(g3);

    auto [g4, l4] = widgets::make_group(QStringLiteral("Regiones activas"));
    lst = new QListWidget;
    lst->setMaximumHeight(120);
    lst->setToolTip(QStringLiteral("Clic = seleccionar · doble clic = editar"));
    l4->addWidget(lst);
    lay->addWidget(g4);
    lay->addStretch(1);

    // toggled is also emitted when code calls setChecked(), unlike clicked, which needs a press.
    // Handlers on toggled therefore have to tell the user's change from the page's own, as
    // _toggle_scale() does with _sync.
    connect(btn_grid, &QPushButton::toggled, this, &AnnotatorPage::_toggle_grid);
    connect(btn_adjust, &QPushButton::toggled, this, &AnnotatorPage::_toggle_adjust);
    connect(btn_fit, &QPushButton::clicked, this, [this] { _auto_fit(); });
    for (QDoubleSpinBox* sp : {sp_rad, sp_rot, sp_b0}) {
        // The lambda passes the field itself, so the shared handler knows which of the three
        // changed.
        connect(sp, &QDoubleSpinBox::valueChanged, this, [this, sp](double) { _spin_changed(sp); });
        // Once left, a typed field shows what the grid made of it (a wrapped rotation).
        connect(sp, &QDoubleSpinBox::editingFinished, this, [this, sp] {
            // Clears the mark only if it is this field's own, so finishing one field does not end
            // the typing in another. It comes before the sync, so that by then this field no
            // longer counts as being typed into.
            if (_typed_in == sp)
                _typed_in = nullptr;
            _sync_grid_spins();
        });
    }
    connect(btn_region, &QPushButton::clicked, this, [this] { add_region(); });
    connect(btn_line, &QPushButton::clicked, this, [this] { add_line_measure(); });
    connect(btn_area, &QPushButton::clicked, this, [this] { add_area_measure(); });
    connect(btn_earth, &QPushButton::clicked, this, [this] { add_earth(); });
    connect(btn_del, &QPushButton::clicked, this, [this] { delete_selected(); });
    connect(btn_undo, &QPushButton::clicked, this, [this] { undo(); });
    connect(btn_redo, &QPushButton::clicked, this, [this] { redo(); });
    connect(chk_scale, &QCheckBox::toggled, this, &AnnotatorPage::_toggle_scale);
    connect(cb_scale, &QComboBox::currentIndexChanged, this, &AnnotatorPage::_scale_mode);
    connect(lst, &QListWidget::itemSelectionChanged, this, [this] { _list_selected(); });
    connect(lst, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* it) { _list_edit(it); });
    return tab;
}

// Adds or removes the scale bar, then commits the new state. When the page is not ready, a tick is
// taken back: setChecked(false) emits toggled at once and calls this method again, and that inner
// call sees _sync set and returns. Without the flag around it, the page's own change would be
// handled like one of the user's.
void AnnotatorPage::_toggle_scale(bool on)
{
    if (_sync || !_ready()) {
        if (on && !_sync) {
            _sync = true;
            chk_scale->setChecked(false);
            _sync = false;
        }
        return;
    }
    // The bar starts in the mode the combo box shows, including one chosen while there was no bar.
    scene->set_scalebar(on, std::nullopt, cb_scale->currentIndex());
    commit();
    emit status(on ? QStringLiteral("Barra de escala añadida: arrástrala a su sitio.")
                   : QStringLiteral("Barra de escala retirada."));
}

// With no bar in the scene the choice simply stays in the combo box, and _toggle_scale() picks it
// up when the bar is switched on. Changes made under _sync are the page's own and must not be
// committed again.
void AnnotatorPage::_scale_mode(int i)
{
    ScaleBarItem* bar = scene->scalebar;
    if (_sync || !bar)
        return;
    // The mode has to be set before refresh(), and both before commit(), so that the bar and the
    // recorded state show the new choice.
    bar->mode = i;
    bar->refresh();
    commit();
}

// Follows the same pattern as _toggle_scale(): a tick while the page is not ready is undone under
// _sync, so the nested toggled signal returns without touching the scene or the history.
void AnnotatorPage::_toggle_stamp(bool on)
{
    if (_sync || !_ready()) {
        if (on && !_sync) {
            _sync = true;
            chk_stamp->setChecked(false);
            _sync = false;
        }
        return;
    }
    scene->set_stamp(on);
    commit();
    emit status(on ? QStringLiteral("Sello de datos añadido: arrástralo a su sitio.")
                   : QStringLiteral("Sello de datos retirado."));
}

// Needs ed_date, de_calc, te_calc and ed_pos to exist, which is why _tab_data() calls it only
// after creating them. The clock is read once, so the text and the calculator cannot fall on
// different minutes; seconds are dropped, 14:07:52 giving 14:07 in both.
void AnnotatorPage::_time_to_now()
{
    const geometry::Instant now = geometry::utc_now();
    ed_date->setText(QString::fromStdString(geometry::format_instant(now, "%Y-%m-%d %H:%M UT")));
    {
        // Unblocked, setDate() would run _calc_pbl() with the new date and the old time, setTime()
        // would run it again, and angles would be filled in where none are wanted. The blockers
        // end with this scope, so later edits by the user calculate as usual.
        const QSignalBlocker b1(de_calc);
        const QSignalBlocker b2(te_calc);
        de_calc->setDate(QDate(now.year, now.month, now.day));
        te_calc->setTime(QTime(now.hour, now.minute));
    }
    // The angles belonged to the previous time. They go before the text is cleared, because
    // clear() can emit textChanged and refresh the stamp, which should not find the old angles
    // still stored.
    pbl.reset();
    ed_pos->clear();
}

// Builds the session-data tab. The fields are filled from the settings before their signals are
// connected, so building the tab neither writes the settings back nor refreshes the stamp.
QWidget* AnnotatorPage::_tab_data()
{
    auto* tab = new QWidget;
    auto* lay = new QVBoxLayout(tab);
    // Reads a remembered text, trimmed. A missing key or a retired default comes back empty, which
    // lets the field's placeholder show. The stored entry itself is left alone here; it is
    // replaced when the field is next finished.
    const auto saved = [this](const char* key) {
        const QString v =
            settings->value(QStringLiteral("annot/") + QLatin1String(key), QString()).toString().trimmed();
        return retired_defaults().contains(v) ? QString() : v;
    };
    auto* form = new QFormLayout;
    ed_date = new QLineEdit;
    ed_obs = new QLineEdit(settings->value(QStringLiteral("annot/observer"), QString()).toString());
    ed_obs->setPlaceholderText(QStringLiteral("Tu nombre"));
    ed_loc = new QLineEdit(saved("observatori"));
    ed_loc->setPlaceholderText(QStringLiteral("Ej.: Observatorio, población o código MPC"));
    ed_eq = new QLineEdit(saved("equip"));
    ed_eq->setPlaceholderText(QStringLiteral("Ej.: refractor 80 mm + filtro Hα, cámara…"));
    ed_pos = new QLineEdit;
    ed_pos->setPlaceholderText(QStringLiteral("Ex: P: +14.5°, B0: -2.3°"));
    form->addRow(QStringLiteral("Fecha y hora (UT):"), ed_date);
    form->addRow(QStringLiteral("Observador:"), ed_obs);
    form->addRow(QStringLiteral("Observatorio:"), ed_loc);
    form->addRow(QStringLiteral("Equipo / filtro:"), ed_eq);
    form->addRow(QStringLiteral("Inclinación (P, B0, L0):"), ed_pos);
    lay->addLayout(form);

    auto* calc = new QHBoxLayout;
    calc->addWidget(new QLabel(QStringLiteral("Cálculo P, B0, L0 para (UT):")));
    de_calc = new QDateEdit;
    de_calc->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    de_calc->setCalendarPopup(true);
    te_calc = new QTimeEdit;
    te_calc->setDisplayFormat(QStringLiteral("HH:mm"));
    // Runs before the two connections below and after ed_pos exists, since it also clears that
    // field.
    _time_to_now();
    calc->addWidget(de_calc);
    calc->addWidget(te_calc);
    calc->addStretch(1);
    lay->addLayout(calc);
    // Date and time each start a calculation of their own. Code that sets both should block their
    // signals, as _time_to_now() does, or the first one calculates with a half-changed time.
    connect(de_calc, &QDateEdit::dateChanged, this, [this](QDate) { _calc_pbl(); });
    connect(te_calc, &QTimeEdit::timeChanged, this, [this](QTime) { _calc_pbl(); });
    lay->addWidget(widgets::hint_label(QStringLiteral(
        "Se calcula solo con la fecha y la hora UT (efemérides solares). Al abrir un .SER se rellena solo y, al "
        "activar la malla, se aplican P y B0. Si la malla queda girada hacia el lado contrario, la imagen no "
        "tiene el norte arriba y el este a la izquierda: gírala en «Orientación» o corrige el ángulo a mano.")));

    lay->addWidget(new QLabel(QStringLiteral("Seeing:")));
    // Two rows of three columns: five grades in one row do not fit the
    // panel at common window sizes.
    auto* seeing_grid = new QGridLayout;
    constexpr int kSeeingCols = 3;
    // The buttons keep the Spanish names whatever cb_lang says; the choice there affects the text
    // on the image, which _stamp_lines() takes from the scene's language.
    const AnnLang& es = ann_lang("es");
    for (int i = 1; i <= 5; ++i) {
        auto* b = new QPushButton(QString::number(i) + QLatin1Char('\n')
                                  + QString::fromStdString(es.seeing.at(static_cast<std::size_t>(i - 1))));
        b->setMinimumHeight(44);
        // Wide enough for the chosen (bold) look from the start, padding
        // and border included, and sized by that alone: choosing one must
        // not widen the page.
        QFont bold = b->font();
        // Same weight as the "font-weight: 600" in _paint_seeing(). If one changes, the other has
        // to follow, or the measured width no longer fits the highlighted text.
        bold.setWeight(QFont::DemiBold);
        const QFontMetrics fm(bold);
        int text_w = 0;
        // horizontalAdvance() does not break lines, so the number and the name are measured apart
        // and the wider one counts.
        for (const QString& line : b->text().split(QLatin1Char('\n')))
            text_w = std::max(text_w, fm.horizontalAdvance(line));
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = b->text();
        const QSize need = b->style()->sizeFromContents(QStyle::CT_PushButton, &opt, QSize(text_w, fm.height()), b);
        // The second value is a floor for styles that add little around the text. With a text 60
        // wide, 72 from the style and an average character of 7, the result is max(72, 74) = 74.
        b->setMinimumWidth(std::max(need.width(), text_w + 2 * fm.averageCharWidth()));
        // Ignored makes the layout disregard the size hint, which grows with the bold look, while
        // the minimum width above still holds. The vertical policy stays as it was.
        b->setSizePolicy(QSizePolicy::Ignored, b->sizePolicy().verticalPolicy());
        connect(b, &QPushButton::clicked, this, [this, i](bool) { _set_seeing(i); });
        seeing_btns.push_back(b);
        // Grades 1 to 3 fill the first row. Grade 4 gives 3 / 3 = 1 and 3 % 3 = 0, so it opens the
        // second row, with 5 beside it.
        seeing_grid->addWidget(b, (i - 1) / kSeeingCols, (i - 1) % kSeeingCols);
    }
    for (int c = 0; c < kSeeingCols; ++c)
        seeing_grid->setColumnStretch(c, 1);
    lay->addLayout(seeing_grid);

    lay->addWidget(new QLabel(QStringLiteral("Notas de la observación:")));
    ed_notes = new QPlainTextEdit;
    ed_notes->setPlaceholderText(QStringLiteral("Ej.: Buenas condiciones, transparencia alta…"));
    ed_notes->setFixedHeight(64);
    lay->addWidget(ed_notes);

    auto* lang_row = new QHBoxLayout;
    lang_row->addWidget(new QLabel(QStringLiteral("Idioma del texto grabado en la imagen:")));
    cb_lang = new QComboBox;
    cb_lang->addItem(QStringLiteral("Catalán"), QStringLiteral("ca"));
    cb_lang->addItem(QStringLiteral("Castellano"), QStringLiteral("es"));
    // Selected before the connection below, so this starting choice does not run _lang_changed().
    // The index follows the order of the two items above.
    cb_lang->setCurrentIndex(1);
    lang_row->addWidget(cb_lang, 1);
    lay->addLayout(lang_row);
    connect(cb_lang, &QComboBox::currentIndexChanged, this, [this](int) { _lang_changed(); });

    chk_stamp = new QCheckBox(QStringLiteral("Mostrar el sello de datos sobre la imagen"));
    connect(chk_stamp, &QCheckBox::toggled, this, &AnnotatorPage::_toggle_stamp);
    lay->addWidget(chk_stamp);

    auto [grp, gl] = widgets::make_group(QStringLiteral("Sesión de anotaciones"));
    auto* btns = new QHBoxLayout;
    auto* b_save = new QPushButton(QStringLiteral("Guardar…"));
    auto* b_load = new QPushButton(QStringLiteral("Cargar…"));
    auto* b_csv = new QPushButton(QStringLiteral("Exportar CSV…"));
    connect(b_save, &QPushButton::clicked, this, [this] { save_session(); });
    connect(b_load, &QPushButton::clicked, this, [this] { load_session(); });
    connect(b_csv, &QPushButton::clicked, this, [this] { export_csv(); });
    btns->addWidget(b_save);
    btns->addWidget(b_load);
    btns->addWidget(b_csv);
    gl->addLayout(btns);
    gl->addWidget(widgets::hint_label(QStringLiteral(
        "La sesión (JSON) guarda las anotaciones y los datos, no la imagen. El CSV lista las regiones activas.")));
    lay->addWidget(grp);
    lay->addStretch(1);

    // Stores a field when Enter is pressed or the focus leaves it, not at every key. setText()
    // does not emit editingFinished, so filling a field from code does not by itself replace the
    // user's remembered value. The key is captured by value because the lambda outlives this call.
    const auto remember = [this](QLineEdit* ed, QString key) {
        connect(ed, &QLineEdit::editingFinished, this,
                [this, ed, key] { settings->setValue(key, ed->text().trimmed()); });
    };
    // These keys must match the ones read at the top of the tab, or a remembered value would not
    // come back. Date and angles are left out because they belong to one observation.
    remember(ed_obs, QStringLiteral("annot/observer"));
    remember(ed_loc, QStringLiteral("annot/observatori"));
    remember(ed_eq, QStringLiteral("annot/equip"));
    // textChanged fires for typing and for setText() alike, so the stamp follows a field whichever
    // way it is filled.
    for (QLineEdit* ed : {ed_date, ed_obs, ed_loc, ed_eq, ed_pos})
        connect(ed, &QLineEdit::textChanged, this, [this] { _fields_changed(); });
    connect(ed_notes, &QPlainTextEdit::textChanged, this, [this] { _fields_changed(); });
    // Brings the buttons in line with the current grade from the start, now that all five exist.
    _paint_seeing();
    return tab;
}

// Refreshes the stamp without calling commit(), so typing in the session fields does not add a
// step to the undo history from here.
void AnnotatorPage::_fields_changed()
{
    scene->refresh_stamp();
}

// Choosing the current grade again clears it: with 3 set, a click on 3 gives 0, no grade, and a
// click on 4 gives 4. Because of this toggle, code that wants to set a given grade should assign
// `seeing` and call _paint_seeing() instead.
void AnnotatorPage::_set_seeing(int v)
{
    seeing = seeing == v ? 0 : v;
    _paint_seeing();
    scene->refresh_stamp();
}

// Restyles every button, so the one highlighted before loses its colours. A grade of 0 or one
// outside the range matches no button and leaves them all plain, and before the tab is built the
// loop has nothing to do.
void AnnotatorPage::_paint_seeing()
{
    for (int i = 1; i <= static_cast<int>(seeing_btns.size()); ++i) {
        QPushButton* b = seeing_btns[static_cast<std::size_t>(i - 1)];
        if (i == seeing) {
            const auto& c = SEEING_STYLES[static_cast<std::size_t>(i - 1)];
            b->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; color: %3; "
                                            "font-weight: 600; }")
                                 .arg(QLatin1String(c[0]), QLatin1String(c[1]), QLatin1String(c[2])));
        } else {
            // An empty style sheet removes the button's own colours and returns it to the look it
            // inherits.
            b->setStyleSheet(QString());
        }
    }
}

void AnnotatorPage::_lang_changed()
{
    const QString code = cb_lang->currentData().toString();
    // currentData() is empty when no entry is selected, and Spanish is then used. The language
    // goes to the scene first, so that _update_ui() already works with the new one.
    scene->set_lang(code.isEmpty() ? "es" : code.toStdString());
    _update_ui();
}

// Builds the stamp's text, one list entry per line, from the fields as they stand now. The date
// and Wolf lines are always there; observer, place, equipment, angles, seeing and notes appear
// only when they hold something. The labels follow the scene's language, the values stay as typed.
QStringList AnnotatorPage::_stamp_lines() const
{
    const AnnLang& L = ann_lang(scene->lang);
    const auto label = [&](const char* key) { return QString::fromStdString(L[key]) + QStringLiteral(": "); };
    const WolfNumber w = scene->wolf();
    QStringList lines;
    const QString date = ed_date->text().trimmed();
    lines << label("date") + (date.isEmpty() ? QStringLiteral("N/A") : date);
    // The order here is the order of the lines on the stamp. Each key picks the translated label
    // for the field next to it.
    const std::pair<const char*, QLineEdit*> fields[] = {{"obs", ed_obs}, {"loc", ed_loc}, {"eq", ed_eq}, {"pos", ed_pos}};
    for (const auto& [key, ed] : fields) {
        const QString t = ed->text().trimmed();
        if (!t.isEmpty())
            lines << label(key) + t;
    }
    // A grade outside 1 to 5 can only come from a hand-made file: no line.
    if (seeing >= 1 && seeing <= 5)
        lines << label("seeing_tag") + QString::number(seeing) + QStringLiteral("/5 - ")
                     + QString::fromStdString(L.seeing.at(static_cast<std::size_t>(seeing - 1)));
    // The counts come from the scene at each call. Each arg() fills the lowest marker left, so the
    // order must stay W, groups, spots: 27, 2 and 7 give "W=27 (g:2, f:7)".
    lines << label("wolf") + QStringLiteral("W=%1 (g:%2, f:%3)").arg(w.wolf).arg(w.groups).arg(w.spots);
    const QString notes = ed_notes->toPlainText().trimmed();
    if (!notes.isEmpty()) {
        // split() returns at least one part, so front() is valid. Only the first line carries the
        // label. Trimming has removed blank lines at both ends, but one in the middle stays as an
        // empty entry: two lines of text with a blank between them give three stamp lines.
        const QStringList nl = notes.split(QLatin1Char('\n'));
        lines << label("notes") + nl.front();
        for (qsizetype i = 1; i < nl.size(); ++i)
            lines << nl[i];
    }
    return lines;
}

}  // namespace brennic::annotation
