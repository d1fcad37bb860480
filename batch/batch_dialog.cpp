/*
 * Builds the batch dialog, keeps its list of inputs in step with the fields and settles what
 * becomes of the worker thread when the dialog goes. _scan reads the input folder into _listed,
 * and _show_inputs filters that into _files, from which the count, the start button and the
 * expected duration follow. A new output folder or time-lapse name repeats the filter without
 * reading the folder again. Frame rate and frame duration are two forms of one value and update
 * each other under _sync. Progress, log lines and results arrive as signals of a shared
 * BatchBridge.
 */
#include "batch/batch_dialog.h"

#include "core/errors.h"
#include "core/text.h"
#include "widgets/helpers.h"
#include "widgets/number_fields.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSignalBlocker>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

namespace brennic::batch {

namespace fs = std::filesystem;

namespace {

// Row indexes into the tables behind the combo boxes, so reordering a table changes what they
// select.
constexpr int kDefaultFmt = 0;
constexpr int kDefaultTrack = 1;
constexpr int kDefaultTlSize = 1;

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// A stored index outside its table selects the setting's default row.
int stored_index(QSettings& st, const char* key, int fallback, int rows)
{
    // Text that is no number is refused like an index out of range: with 3 rows, both "x" and 3
    // give the fallback. The row count comes from the combo box, which has to be filled first.
    bool ok = false;
    const int v = st.value(key, fallback).toInt(&ok);
    return ok && v >= 0 && v < rows ? v : fallback;
}

// Hands the button back through browse so that build_form can connect it once both folder fields
// exist.
QHBoxLayout* folder_row(QLineEdit* ed, QPushButton*& browse)
{
    auto* row = new QHBoxLayout;
    row->addWidget(ed, 1);
    browse = new QPushButton(QStringLiteral("Examinar…"));
    // Enter in the folder field must not open the chooser.
    browse->setAutoDefault(false);
    row->addWidget(browse);
    return row;
}

std::string reason_of(const std::exception& e)
{
    // An exception without a message would leave the label ending in a bare colon, so its
    // description stands in.
    const std::string what = e.what();
    return what.empty() ? describe_exception(e) : what;
}

// "lote" inside the input folder (alone when there is none).
QString proposed_output(const QString& in_dir)
{
    // "/sol" gives "/sol/lote"; an empty field gives the relative "lote".
    const std::string in = s(in_dir);
    return q(in.empty() ? std::string("lote") : (fs::path(in) / "lote").string());
}

}  // namespace

BatchBridge::BatchBridge(QObject* parent) : QObject(parent)
{
    // A signal queued between threads stores copies of its arguments, which needs the type
    // registered with Qt.
    qRegisterMetaType<brennic::batch::BatchResult>("brennic::batch::BatchResult");
}

BatchDialog::BatchDialog(QWidget* parent, BatchConfig config, const QString& in_dir, QSettings* settings,
                         widgets::Dialogs* dialogs)
    : QDialog(parent), cfg(std::make_shared<const BatchConfig>(std::move(config)))
{
    setWindowTitle(QStringLiteral("Procesar en lote"));
    setMinimumWidth(640);
    // The worker may outlive the dialog: the bridge then dies with the last
    // holder, on the GUI thread when that is possible.
    br = std::shared_ptr<BatchBridge>(new BatchBridge, [](BatchBridge* b) {
        if (QThread::currentThread() == b->thread())
            delete b;
        else
            b->deleteLater();
    });
    // With the dialog as receiver, Qt drops these connections when it is destroyed, so a bridge
    // that outlives it calls nothing.
    connect(br.get(), &BatchBridge::progress, this, &BatchDialog::_on_progress);
    connect(br.get(), &BatchBridge::log, this, &BatchDialog::_log);
    connect(br.get(), &BatchBridge::tl_progress, this, &BatchDialog::_on_tl_progress);
    connect(br.get(), &BatchBridge::finished, this, &BatchDialog::_on_finished);

    // Settings and dialogs passed in stay the caller's and must outlive this dialog; those made
    // here are freed with it.
    if (settings) {
        _S = settings;
    } else {
        own_settings_ = std::make_unique<QSettings>(QStringLiteral("ObservatoriMorvane"),
                                                    QStringLiteral("SERTarvoline"));
        _S = own_settings_.get();
    }
    if (dialogs) {
        dialogs_ = dialogs;
    } else {
        own_dialogs_ = std::make_unique<widgets::Dialogs>();
        dialogs_ = own_dialogs_.get();
    }

    // build_bottom casts the dialog's layout back to this type, so the two must change together.
    auto* main = new QVBoxLayout(this);
    // The settings scroll on a short screen, so the progress, the log and
    // the buttons below them stay in view.
    auto* settings_part = new QWidget;
    auto* upper = new QVBoxLayout(settings_part);
    upper->setContentsMargins(0, 0, 0, 0);
    lbl_summary = widgets::hint_label(summary_text(*cfg));
    upper->addWidget(lbl_summary);
    build_form(upper, in_dir);
    build_timelapse_group(upper);
    upper->addStretch(1);
    auto* scroll = new QScrollArea;
    // The settings take the width of the scroll area, so long labels wrap; with the horizontal bar
    // off, anything wider would be out of reach.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(settings_part);
    main->addWidget(scroll, 1);
    // The order matters from here on: read_settings needs the filled combo boxes, and _scan ends
    // in _show_inputs, which reads ed_name and sets btn_go. Scanning after the settings also means
    // that the filter uses the stored time-lapse name.
    build_bottom();
    read_settings();
    _scan();
    _update_total();
    fit_to_screen(scroll);
}

void BatchDialog::fit_to_screen(QScrollArea* scroll)
{
    // Everything but the settings, then the settings at their natural height.
    const int rest = sizeHint().height() - scroll->sizeHint().height();
    const int w = std::max(minimumWidth(), sizeHint().width());
    const int inner = scroll->widget()->heightForWidth(w);
    // heightForWidth is not positive when the layout does not depend on the width, and the size
    // hint serves instead. With rest 400 and inner 520 the dialog wants 920; a screen with 800
    // available cuts that to 760 and the settings scroll.
    int h = rest + (inner > 0 ? inner : scroll->widget()->sizeHint().height());
    if (const QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen())
        h = std::min(h, screen->availableGeometry().height() - 40);  // room for the title bar
    // The minimum wins over the screen limit, so a very short screen does not crush the layout.
    resize(w, std::max(h, minimumSizeHint().height()));
}

BatchDialog::~BatchDialog()
{
    // Destroying a std::thread that is still joinable ends the process, so each path below joins
    // it, hands it over or detaches it.
    if (!worker.joinable())
        return;
    // With the flag down the work is over and the thread can be joined here.
    if (!worker_running_->load(std::memory_order_acquire)) {
        worker.join();
        return;
    }
    // A run still going is asked to stop but not waited for, since that would freeze the GUI.
    // adopt_worker, when set, takes over the thread together with the flag that tells when it is
    // done.
    cancel.set();
    if (adopt_worker)
        adopt_worker(std::move(worker), worker_running_);
    else
        worker.detach();  // it holds everything it uses
}

void BatchDialog::build_form(QVBoxLayout* main, const QString& in_dir)
{
    auto* form = new QFormLayout;
    ed_in = new QLineEdit(in_dir);
    QPushButton* browse_in = nullptr;
    form->addRow(QStringLiteral("Carpeta de vídeos o de imágenes:"), folder_row(ed_in, browse_in));
    lbl_n = new QLabel;
    lbl_n->setWordWrap(true);
    form->addRow(lbl_n);  // the whole width: the count is a long sentence
    // Remembers the last proposal, so that a later change of the input folder can tell it from a
    // folder the user chose.
    _out_proposed = proposed_output(in_dir);
    ed_out = new QLineEdit(_out_proposed);
    QPushButton* browse_out = nullptr;
    form->addRow(QStringLiteral("Carpeta de salida:"), folder_row(ed_out, browse_out));
    cb_fmt = new QComboBox;
    for (const auto& row : BATCH_FORMATS)
        cb_fmt->addItem(QString::fromUtf8(row.label));
    form->addRow(QStringLiteral("Formato de las imágenes:"), cb_fmt);
    cb_track = new QComboBox;
    for (const auto& row : TRACK_MODES)
        cb_track->addItem(QString::fromUtf8(row.label));
    cb_track->setToolTip(QStringLiteral(
        "Corrige la deriva del telescopio entre vídeos. «Mantener la posición de la primera imagen» deja el Sol "
        "donde estaba en la primera (sirve también con un disco recortado o con una zona). «Centrar el disco» lo "
        "pone en el centro de la imagen (hace falta que se vea entero)."));
    form->addRow(QStringLiteral("Seguimiento del Sol:"), cb_track);
    main->addLayout(form);

    chk_stamp = new QCheckBox(QStringLiteral("Escribir la fecha y hora (UT) de cada vídeo en la imagen"));
    chk_raw = new QCheckBox(QStringLiteral("Guardar también el apilado sin procesar (TIFF 16 bits)"));
    chk_skip = new QCheckBox(QStringLiteral("Saltar los vídeos que ya tienen su imagen en la carpeta de salida"));
    main->addWidget(chk_stamp);
    main->addWidget(chk_raw);
    main->addWidget(chk_skip);

    // Both fields got their first text before these connections, so building the form starts no
    // scan while ed_name and btn_go do not exist yet.
    connect(ed_in, &QLineEdit::textChanged, this, [this] {
        // The output follows the input until it is edited: with "/a" and "/a/lote", typing "/b"
        // gives "/b/lote", whereas an output of "/x" stays.
        if (ed_out->text() == _out_proposed) {
            _out_proposed = proposed_output(ed_in->text().trimmed());
            const QSignalBlocker once(ed_out);  // one scan below, not two
            ed_out->setText(_out_proposed);
        }
        _scan();
    });
    // The output folder is never an input: the list follows it.
    connect(ed_out, &QLineEdit::textChanged, this, &BatchDialog::_show_inputs);
    connect(browse_in, &QPushButton::clicked, this, [this] { _browse(ed_in); });
    connect(browse_out, &QPushButton::clicked, this, [this] { _browse(ed_out); });
}

void BatchDialog::build_timelapse_group(QVBoxLayout* into)
{
    gb_tl = new QGroupBox(QStringLiteral("Crear también un timelapse (MP4)"));
    // Unchecking the group disables its fields, but the name in it still filters the inputs.
    gb_tl->setCheckable(true);
    auto* form = new QFormLayout(gb_tl);
    sp_fps = new widgets::DecimalSpinBox;
    sp_fps->setRange(0.1, 60.0);
    sp_fps->setDecimals(2);
    sp_fps->setSuffix(QStringLiteral(" fps"));
    sp_dur = new widgets::DecimalSpinBox;
    // The reciprocal of the frame rate's range, 0.1 to 60, so a value converted from one box fits
    // the other. Changing one range means changing both.
    sp_dur->setRange(1.0 / 60.0, 10.0);
    sp_dur->setDecimals(3);
    sp_dur->setSuffix(QStringLiteral(" s"));
    sp_dur->setSingleStep(0.05);
    // On a short screen the dialog opens below its natural height and the
    // layout would squeeze the spin boxes until their text is cut.
    for (QDoubleSpinBox* sp : {sp_fps, sp_dur})
        sp->setMinimumHeight(sp->sizeHint().height());
    cb_size = new QComboBox;
    for (const auto& row : TL_SIZES)
        cb_size->addItem(QString::fromUtf8(row.label));
    ed_name = new QLineEdit;
    lbl_total = new QLabel;
    form->addRow(QStringLiteral("Velocidad:"), sp_fps);
    form->addRow(QStringLiteral("Duración de cada fotograma:"), sp_dur);
    form->addRow(QStringLiteral("Tamaño del vídeo:"), cb_size);
    // The size is a limit: smaller outputs are never enlarged, which would
    // otherwise pass without a word.
    lbl_size_note = widgets::hint_label(QStringLiteral(
        "Es el tamaño máximo del lado largo: las imágenes más pequeñas conservan su tamaño (nunca se amplían)."));
    cb_size->setToolTip(lbl_size_note->text());
    form->addRow(lbl_size_note);  // the whole width: two lines at most
    form->addRow(QStringLiteral("Nombre del archivo:"), ed_name);
    form->addRow(QString(), lbl_total);
    into->addWidget(gb_tl);
}

void BatchDialog::build_bottom()
{
    // Valid because the constructor gave the dialog a QVBoxLayout; the widgets land below the
    // scroll area already added to it.
    auto* main = static_cast<QVBoxLayout*>(layout());
    pb_all = new QProgressBar;
    pb_all->setFormat(QStringLiteral("Vídeos: %v / %m"));
    pb_file = new QProgressBar;
    pb_file->setRange(0, 1000);
    pb_file->setFormat(QString());
    lbl_file = new QLabel;
    txt = new QPlainTextEdit;
    txt->setReadOnly(true);
    txt->setMinimumHeight(130);
    main->addWidget(pb_all);
    main->addWidget(pb_file);
    main->addWidget(lbl_file);
    main->addWidget(txt);

    btn_go = widgets::primary(new QPushButton(QStringLiteral("Empezar")));
    btn_stop = new QPushButton(QStringLiteral("Parar"));
    // There is nothing to stop before the first run.
    btn_stop->setEnabled(false);
    btn_tl = new QPushButton(QStringLiteral("Solo timelapse con las imágenes de la salida"));
    btn_tl->setToolTip(QStringLiteral("No procesa vídeos: monta el MP4 con las imágenes que ya hay en la carpeta "
                                      "de salida (por orden de nombre)."));
    btn_close = new QPushButton(QStringLiteral("Cerrar"));
    // Enter in a folder field confirms the typed path; it neither opens a
    // chooser nor starts a run over a folder still being typed.
    for (QPushButton* b : {btn_go, btn_stop, btn_tl, btn_close})
        b->setAutoDefault(false);
    auto* row = new QHBoxLayout;
    row->addWidget(btn_go);
    row->addWidget(btn_stop);
    row->addWidget(btn_tl);
    row->addStretch(1);
    row->addWidget(btn_close);
    main->addLayout(row);

    connect(btn_go, &QPushButton::clicked, this, [this] { start(); });
    // Raises the flag and returns at once; the click does not wait for the worker.
    connect(btn_stop, &QPushButton::clicked, this, [this] { cancel.set(); });
    connect(btn_tl, &QPushButton::clicked, this, [this] { only_timelapse(); });
    connect(btn_close, &QPushButton::clicked, this, [this] { close(); });
}

void BatchDialog::read_settings()
{
    QSettings& st = *_S;
    cb_fmt->setCurrentIndex(stored_index(st, "batch_fmt", kDefaultFmt, cb_fmt->count()));
    cb_track->setCurrentIndex(stored_index(st, "batch_track", kDefaultTrack, cb_track->count()));
    chk_stamp->setChecked(st.value("batch_stamp", true).toBool());
    chk_raw->setChecked(st.value("batch_raw", false).toBool());
    chk_skip->setChecked(st.value("batch_skip", true).toBool());
    gb_tl->setChecked(st.value("batch_tl", true).toBool());
    bool ok = false;
    // Text that is no number falls back to 10; a number outside the range is limited by the spin
    // box.
    const double fps = st.value("batch_fps", 10.0).toDouble(&ok);
    sp_fps->setValue(ok ? fps : 10.0);
    // Taken from the box rather than from fps, so that limiting and rounding count: a stored 100
    // becomes 60 and the duration 0.017.
    sp_dur->setValue(1.0 / sp_fps->value());
    cb_size->setCurrentIndex(stored_index(st, "batch_tlsize", kDefaultTlSize, cb_size->count()));
    ed_name->setText(st.value("batch_tlname", QStringLiteral("timelapse.mp4")).toString());
    // Connected only now, so restoring the values does not run the coupling.
    connect(sp_fps, &QDoubleSpinBox::valueChanged, this, &BatchDialog::_fps_changed);
    connect(sp_dur, &QDoubleSpinBox::valueChanged, this, &BatchDialog::_dur_changed);
    // An earlier time-lapse written into the input folder is no recording,
    // whether this run makes one or not: the list follows its name.
    connect(ed_name, &QLineEdit::textChanged, this, &BatchDialog::_show_inputs);
}

// Describes the settings that the run will repeat. The optional parts have to stay between the
// parenthesis opened before "AP" and the one closed in the last piece; an ap of 0 is shown as
// global alignment alone.
QString BatchDialog::summary_text(const BatchConfig& c)
{
    QString t = QStringLiteral("Se repetirá en cada vídeo lo que has hecho con «") + q(c.template_name) +
                QStringLiteral("»: ") + q(fmt_fixed(c.pct, 0)) +
                QStringLiteral(" % de los mejores fotogramas, apilado (AP ") +
                (c.ap == 0 ? QStringLiteral("solo global") : QString::number(c.ap));
    if (c.double_ref)
        t += QStringLiteral(", doble pasada");
    if (c.zone)
        t += QStringLiteral(" · zona");
    t += QStringLiteral("), procesado y color. Las regiones y medidas del paso Anotación no se aplican.");
    return t;
}

// Completes the typed name: "sol" becomes "sol.mp4", "SOL.MP4" stays and a blank gives the
// default. An empty outdir yields the name without a folder, which is enough for _show_inputs, as
// it keeps just the file name.
QString BatchDialog::_tl_path(const QString& outdir) const
{
    QString name = ed_name->text().trimmed();
    if (name.isEmpty())
        name = QStringLiteral("timelapse.mp4");
    if (!name.toLower().endsWith(QStringLiteral(".mp4")))
        name += QStringLiteral(".mp4");
    return q((fs::path(s(outdir)) / s(name)).string());
}

// Returns true, with the reason in the log, when the time-lapse would land on one of the inputs;
// the caller must then not start. It checks _files, so the list has to be up to date.
bool BatchDialog::_refuse_timelapse_over_recording(const QString& outdir)
{
    const std::vector<std::string> tl = {s(_tl_path(outdir))};
    const auto rec =
        std::find_if(_files.begin(), _files.end(), [&](const std::string& f) { return is_run_output(f, tl); });
    if (rec == _files.end())
        return false;
    _log(QStringLiteral("No se empieza: el timelapse se escribiría sobre el vídeo «") + q(*rec) +
         QStringLiteral("», que es una de las entradas. Cambia el nombre del archivo del timelapse o la carpeta de "
                        "salida."));
    return true;
}

bool BatchDialog::_running() const
{
    // A finished thread stays joinable until it is joined, so joinable alone would report a run
    // that is over; the flag decides. The pointer is tested before it is read.
    return worker.joinable() && worker_running_ && worker_running_->load(std::memory_order_acquire);
}

void BatchDialog::_browse(QLineEdit* ed)
{
    const QString dir = dialogs_->getExistingDirectory(this, QStringLiteral("Elegir carpeta"), ed->text());
    // A cancelled chooser returns an empty string and the field keeps its text. Otherwise setText
    // fires textChanged, which refreshes the list.
    if (!dir.isEmpty())
        ed->setText(dir);
}

void BatchDialog::_scan()
{
    const QString dir = ed_in->text().trimmed();
    // Cleared first, so that a missing or unreadable folder does not leave the inputs of the
    // previous one on show.
    _listed.clear();
    _list_failure.clear();
    // This runs at each change of the text, so a path still being typed gives an empty list and no
    // error.
    if (!dir.isEmpty() && QFileInfo(dir).isDir()) {
        try {
            _listed = list_inputs(s(dir));
        } catch (const std::exception& e) {
            // The failure is kept as text for _show_inputs to display, and the dialog stays usable
            // for another folder.
            _listed.clear();
            _list_failure = QStringLiteral("No se puede leer la carpeta: ") + q(reason_of(e));
        }
    }
    _show_inputs();
}

void BatchDialog::_show_inputs()
{
    const QString out = ed_out->text().trimmed();
    // Starts from _listed each time, so an input hidden by one output folder comes back when the
    // field changes. With input "/sol" and output "/sol/lote", the results folder is left out. A
    // blank output excludes nothing.
    std::vector<std::string> outputs;
    if (!out.isEmpty())
        outputs.push_back(s(out));
    const std::string tl_name = fs::path(s(_tl_path(out))).filename().string();
    _files.clear();
    for (const auto& f : _listed)
        if (!is_run_output(f, outputs) && !is_earlier_timelapse(f, tl_name))
            _files.push_back(f);
    // A failure also leaves _files empty, so it is tested first; otherwise the label would say
    // that the folder holds no videos.
    if (!_list_failure.isEmpty())
        lbl_n->setText(_list_failure);
    else if (!_files.empty())
        lbl_n->setText(QString::number(_files.size()) +
                       QStringLiteral(" vídeo(s) (SER/AVI) o carpeta(s) de imágenes encontrados."));
    else
        lbl_n->setText(QStringLiteral("No hay vídeos SER/AVI ni subcarpetas de imágenes en esa carpeta."));
    // The fields can change the list during a run, and that must not enable a second start.
    btn_go->setEnabled(!_files.empty() && !_running());
    _update_total();
}

void BatchDialog::_fps_changed(double v)
{
    // setValue fires the other box's handler, and _sync stops it from converting back. Without it,
    // 60 fps would give 0.017 s after rounding to three decimals, and that would turn the 60 into
    // 58.82.
    if (!_sync) {
        _sync = true;
        sp_dur->setValue(1.0 / v);
        _sync = false;
    }
    _update_total();
}

void BatchDialog::_dur_changed(double v)
{
    // The same guard in the other direction: 7 s gives 0.14 fps, which converted back would
    // replace the 7 with 7.143.
    if (!_sync) {
        _sync = true;
        sp_fps->setValue(1.0 / v);
        _sync = false;
    }
    _update_total();
}

void BatchDialog::_update_total()
{
    const auto n = _files.size();
    // Without inputs the label is blank rather than announcing a video of 0 seconds.
    if (n == 0) {
        lbl_total->clear();
        return;
    }
    // Each input counts as one frame: 45 inputs at 10 fps give 4.5 s. The box's minimum of 0.1
    // keeps the divisor above zero.
    lbl_total->setText(QString::number(n) + QStringLiteral(" fotogramas → el vídeo durará unos ") +
                       q(fmt_fixed(static_cast<double>(n) / sp_fps->value(), 1)) + QStringLiteral(" s."));
}

}  // namespace brennic::batch
