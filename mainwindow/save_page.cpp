// The save page: community, disk, work session, batch and SFTP groups. It
// restores its remembered choices before connecting their writers, so
// building it writes no setting.
#include "mainwindow/main_window.h"

#include "widgets/collapsible_box.h"
#include "widgets/helpers.h"
#include "widgets/number_fields.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <tuple>

namespace brennic::mainwindow {

namespace {

// Puts a label before a control in one row. The control has the stretch, so it takes the spare
// width. Neither has a parent yet: they get one when the caller adds the row to a layout that
// belongs to a widget.
QHBoxLayout* labelled_row(const QString& label, QWidget* control)
{
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(label));
    row->addWidget(control, 1);
    return row;
}

}  // namespace

// Builds the page from top to bottom and keeps in members the controls that are read or changed
// later, so it must run before save_selected, which reads the three disk boxes without a null
// test. The community and batch buttons get no click handler here; they are only created and
// stored.
QWidget* SavePage::_page_save()
{
    using widgets::hint_label;
    using widgets::make_group;
    auto* col_w = new QWidget;
    auto* col = new QVBoxLayout(col_w);
    col->addWidget(widgets::title_label(QStringLiteral("Guardado")));
    col->addWidget(hint_label(QStringLiteral("Guarda o comparte el resultado. A la derecha ves la imagen sin y con anotaciones.")));

    auto [g_comm, l_comm] = make_group(QStringLiteral("☀  Comparte tu imagen en la comunidad"));
    // A dynamic property that a style sheet can match on. It is set before the box is first shown,
    // since Qt does not restyle a widget by itself when such a property changes later.
    g_comm->setProperty("highlight", true);
    l_comm->addWidget(hint_label(QStringLiteral(
        "Publícala en la galería web junto a la de otros observadores. Solo necesitas una cuenta gratuita.")));
    btn_comm = widgets::primary(new QPushButton(QStringLiteral("Publicar en la comunidad…")));
    btn_comm->setMinimumHeight(36);
    btn_comm->setToolTip(QStringLiteral(
        "Se publica con tu nombre de observador, la fecha y hora UT, la longitud de onda y los datos de tu "
        "equipo. El enlace a la imagen se copia al portapapeles."));
    l_comm->addWidget(btn_comm);
    col->addWidget(g_comm);

    auto [g_disk, l_disk] = make_group(QStringLiteral("Guardar en disco"));
    chk_save_proc = new QCheckBox(QStringLiteral("Imagen procesada"));
    chk_save_ann = new QCheckBox(QStringLiteral("Imagen con anotaciones"));
    chk_save_raw = new QCheckBox(QStringLiteral("Apilado sin procesar (TIFF 16 bits)"));
    // Box, settings key and first-run default: the processed and the annotated image start ticked,
    // the raw stack does not.
    const std::tuple<QCheckBox*, const char*, bool> boxes[] = {
        {chk_save_proc, "save_proc", true},
        {chk_save_ann, "save_ann", true},
        {chk_save_raw, "save_raw", false},
    };
    for (const auto& [box, key, def] : boxes) {
        box->setChecked(w.settings.value(QLatin1String(key), def).toBool());
        // The handler runs long after this loop and its table are gone, so it takes its own copy
        // of the key.
        const QString k = QLatin1String(key);
        // The page is a plain struct, not a QObject, so the window is the context object: the
        // connection ends when the window is destroyed.
        QObject::connect(box, &QCheckBox::toggled, &w, [this, k](bool on) { w.settings.setValue(k, on); });
        l_disk->addWidget(box);
    }
    chk_save_ann->setToolTip(QStringLiteral(
        "Las anotaciones se dibujan en vectorial sobre la imagen procesada; en PNG/TIFF se conservan los 16 bits "
        "del fondo. El JSON de anotaciones y el CSV de regiones se guardan desde el paso «Anotación»."));
    // Its choice is not read from the settings here, so it starts on the first entry, full
    // resolution.
    w.annotation.ann_size_cb = new QComboBox;
    w.annotation.ann_size_cb->addItems(
        {QStringLiteral("Original (resolución completa)"), QStringLiteral("Reducida (1500 px de ancho)")});
    l_disk->addLayout(labelled_row(QStringLiteral("Tamaño de la anotada:"), w.annotation.ann_size_cb));
    // The toggled signal fires on changes only, and the box got its state before the connection
    // below exists, so the starting state is set by hand.
    w.annotation.ann_size_cb->setEnabled(chk_save_ann->isChecked());
    QObject::connect(chk_save_ann, &QCheckBox::toggled, w.annotation.ann_size_cb, &QWidget::setEnabled);
    auto* b_save = new QPushButton(QStringLiteral("Guardar…"));
    b_save->setToolTip(QStringLiteral(
        "Guarda lo que has marcado. Si marcas la procesada y la anotada, eliges un solo nombre y se guardan "
        "«_procesado» y «_anotado» con el mismo formato."));
    QObject::connect(b_save, &QPushButton::clicked, &w, [this] { w.save_selected(); });
    l_disk->addWidget(b_save);
    col->addWidget(g_disk);

    auto [g_sess, l_sess] = make_group(QStringLiteral("Sesión de trabajo"));
    l_sess->addWidget(hint_label(QStringLiteral("Guarda el apilado, los ajustes y las anotaciones para seguir otro día.")));
    auto* b_sess = new QPushButton(QStringLiteral("Guardar la sesión…"));
    b_sess->setToolTip(QStringLiteral(
        "Crea un archivo .qelvor. Para seguir, ábrelo con «Continuar una sesión guardada…» en el primer paso; no "
        "hace falta el vídeo original (Ctrl+Alt+S)."));
    QObject::connect(b_sess, &QPushButton::clicked, &w, [this] { w.save_work_session(); });
    l_sess->addWidget(b_sess);
    col->addWidget(g_sess);

    auto [g_batch, l_batch] = make_group(QStringLiteral("Procesar en lote"));
    l_batch->addWidget(hint_label(
        QStringLiteral("Aplica estos ajustes a todos los vídeos de una carpeta (y, si quieres, un timelapse).")));
    btn_batch = new QPushButton(QStringLiteral("Procesar una carpeta…"));
    btn_batch->setToolTip(QStringLiteral(
        "Repite calidad, apilado, procesado y color con cada vídeo y guarda las imágenes en otra carpeta. Hace "
        "falta haber apilado y procesado antes un vídeo: sus ajustes son la plantilla."));
    l_batch->addWidget(btn_batch);
    col->addWidget(g_batch);

    col->addWidget(_save_sftp_group());
    // The stretch takes the spare height, so the groups stay together at the top.
    col->addStretch(1);
    return widgets::scrollable(col_w);
}

// Makes the choices first and lays them out afterwards, so the rows can be ordered apart from the
// code that restores them. The two combo boxes are stored by position, so reordering or inserting
// entries changes what an already saved setting means. The file name is not remembered.
QWidget* SavePage::_save_sftp_group()
{
    auto [g, l] = widgets::make_group(QStringLiteral("Publicar por SFTP"));
    sftp_what_cb = new QComboBox;
    sftp_what_cb->addItems({QStringLiteral("Imagen procesada"), QStringLiteral("Imagen con anotaciones")});
    // Default 1 is the annotated image, the second entry.
    sftp_what_cb->setCurrentIndex(w.settings.value(QStringLiteral("sftp_what"), 1).toInt());
    QObject::connect(sftp_what_cb, &QComboBox::currentIndexChanged, &w,
                     [this](int i) { w.settings.setValue(QStringLiteral("sftp_what"), i); });

    sftp_fmt_cb = new QComboBox;
    sftp_fmt_cb->addItems({QStringLiteral("JPEG 8 bits (recomendado para web)"), QStringLiteral("PNG 8 bits")});
    sftp_fmt_cb->setCurrentIndex(w.settings.value(QStringLiteral("sftp_fmt"), 0).toInt());
    QObject::connect(sftp_fmt_cb, &QComboBox::currentIndexChanged, &w,
                     [this](int i) { w.settings.setValue(QStringLiteral("sftp_fmt"), i); });

    sftp_q_sp = new widgets::WholeSpinBox;
    // The range goes before the value: a Qt spin box starts at 0 to 99 and would cut a stored 100
    // to 99. A stored value outside 30 to 100 is pulled to the nearer end, so 10 becomes 30.
    sftp_q_sp->setRange(30, 100);
    sftp_q_sp->setSuffix(QStringLiteral(" %"));
    sftp_q_sp->setValue(w.settings.value(QStringLiteral("sftp_jpeg_q"), 85).toInt());
    sftp_q_sp->setToolTip(QStringLiteral(
        "Calidad JPEG de la imagen que se sube. 100 = máxima (archivo grande), 85 = muy buena, 70-75 = archivo "
        "pequeño con poca pérdida visible."));
    QObject::connect(sftp_q_sp, &QSpinBox::valueChanged, &w,
                     [this](int v) { w.settings.setValue(QStringLiteral("sftp_jpeg_q"), v); });
    // Quality matters for JPEG only, which is entry 0. The first state is set directly, because
    // the format was restored before the handler below existed.
    sftp_q_sp->setEnabled(sftp_fmt_cb->currentIndex() == 0);
    QObject::connect(sftp_fmt_cb, &QComboBox::currentIndexChanged, sftp_q_sp,
                     [this](int i) { sftp_q_sp->setEnabled(i == 0); });

    sftp_name_ed = new QLineEdit;
    sftp_name_ed->setPlaceholderText(QStringLiteral("Nombre del archivo (vacío = automático, sin extensión)"));
    l->addLayout(labelled_row(QStringLiteral("Subir:"), sftp_what_cb));

    auto* opts = new widgets::CollapsibleBox(QStringLiteral("Opciones de publicación"), false);
    opts->body_lay->addLayout(labelled_row(QStringLiteral("Formato:"), sftp_fmt_cb));
    opts->body_lay->addLayout(labelled_row(QStringLiteral("Calidad JPEG:"), sftp_q_sp));
    opts->body_lay->addLayout(labelled_row(QStringLiteral("Nombre:"), sftp_name_ed));
    chk_sftp_log = new QCheckBox(QStringLiteral("Actualizar el registro de observaciones en el servidor"));
    chk_sftp_log->setChecked(w.settings.value(QStringLiteral("sftp_log"), true).toBool());
    chk_sftp_log->setToolTip(QStringLiteral(
        "Al subir la imagen, añade (o sustituye) una fila en el archivo registre_observacions.csv de la misma "
        "carpeta del servidor, para que todas las personas compartan el mismo registro."));
    QObject::connect(chk_sftp_log, &QCheckBox::toggled, &w,
                     [this](bool on) { w.settings.setValue(QStringLiteral("sftp_log"), on); });
    opts->body_lay->addWidget(chk_sftp_log);
    l->addWidget(opts);

    sftp_info = widgets::hint_label(QString());
    l->addWidget(sftp_info);
    btn_sftp = new QPushButton(QStringLiteral("Subir y copiar el enlace"));
    l->addWidget(btn_sftp);

    link_box = new QWidget;
    auto* link_row = new QHBoxLayout(link_box);
    // Without this the nested row would be indented against the other rows of the group.
    link_row->setContentsMargins(0, 0, 0, 0);
    sftp_link = new QLineEdit;
    sftp_link->setReadOnly(true);
    btn_link_copy = new QPushButton(QStringLiteral("Copiar"));
    btn_link_copy->setToolTip(QStringLiteral("Copia el enlace al portapapeles"));
    btn_link_open = new QPushButton(QStringLiteral("Abrir"));
    btn_link_open->setToolTip(QStringLiteral("Abre el enlace en el navegador"));
    // There is no link to copy or open yet.
    btn_link_copy->setEnabled(false);
    btn_link_open->setEnabled(false);
    link_row->addWidget(sftp_link, 1);
    link_row->addWidget(btn_link_copy);
    link_row->addWidget(btn_link_open);
    // Hidden explicitly, so showing the page does not bring it up with the rest.
    link_box->hide();
    l->addWidget(link_box);

    auto* row = new QHBoxLayout;
    btn_sftp_cfg = widgets::ghost(new QPushButton(QStringLiteral("⚙ Configurar SFTP…")));
    btn_log_dl = widgets::ghost(new QPushButton(QStringLiteral("Descargar el registro…")));
    btn_log_dl->setToolTip(QStringLiteral("Descarga una copia del registro de observaciones del servidor."));
    row->addWidget(btn_sftp_cfg);
    row->addWidget(btn_log_dl);
    row->addStretch(1);
    l->addLayout(row);
    return g;
}

// Returns the link row to the state it was built in: empty, buttons off, hidden.
void SavePage::forget_link()
{
    // Null until the SFTP group is built. The link field and its two buttons are made in the same
    // function, so this one test covers them all.
    if (!link_box)
        return;
    // Clearing as well as hiding keeps the old address out of view when the row is shown again.
    sftp_link->clear();
    btn_link_copy->setEnabled(false);
    btn_link_open->setEnabled(false);
    link_box->hide();
}

}  // namespace brennic::mainwindow
