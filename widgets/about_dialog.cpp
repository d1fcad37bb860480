/*
 * Builds the About window from top to bottom and fills its shortcut table from the SHORTCUTS list.
 * The constructor collects the system text once, before it creates any widget, and both the label
 * at the bottom and the copy button use that stored string, so what is copied is what is shown.
 * The small functions in the unnamed namespace turn the list and the accent colour into widgets
 * and style text. Widgets made with new end up owned by the dialog through its layouts.
 */
#include "widgets/about_dialog.h"

#include "core/identity.h"
#include "widgets/helpers.h"
#include "widgets/theme.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSysInfo>
#include <QVBoxLayout>
#include <QtGlobal>

#include <opencv2/core/version.hpp>

#include <sys/utsname.h>

namespace brennic::app {

// Display text only: editing a row here changes no key binding, so the two must be kept in step by
// hand. Sections and rows appear in this order, and a new entry needs no further layout code.
const std::vector<ShortcutSection> SHORTCUTS = {
    {"General",
     {{"Ctrl+O", "Abre un vídeo SER (o arrástralo a la ventana)"},
      {"Ctrl+S", "Guardar la imagen procesada"},
      {"Ctrl+Mayús+S", "Guardar la imagen con anotaciones"},
      {"Ctrl+B", "Muestra u oculta el panel de la izquierda"},
      {"F1", "Abre esta ventana"}}},
    {"Visor",
     {{"Rueda del ratón", "Acerca o aleja"},
      {"Arrastrar", "Mueve la imagen ampliada"},
      {"Doble clic", "Alterna «Ajustar» y 100 %"},
      {"Espacio (mantenido)", "Muestra la imagen «antes» mientras lo pulsas"}}},
    {"Anotación",
     {{"R", "Añade una región activa"},
      {"Doble clic sobre una región", "Edítala"},
      {"Supr / Retroceso", "Borra la selección"},
      {"Esc", "Quita la selección"},
      {"Ctrl+Z", "Deshacer"},
      {"Ctrl+Y / Ctrl+Mayús+Z", "Rehacer"},
      {"Mayús al girar una superficie o mover un extremo", "Fija el ángulo de 15° en 15°"}}},
    {"Ajustes", {{"Doble clic en un slider", "Vuelve al valor inicial"}}},
};

namespace {

const char* kKeyCap =
    "QLabel { background: #33353d; border: 1px solid #4d505c; border-radius: 4px; padding: 1px 7px; "
    "font-family: Consolas, 'DejaVu Sans Mono', monospace; font-size: 12px; }";

// Reads the bytes as UTF-8, which the accented texts in SHORTCUTS depend on.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Returns a complete declaration with its semicolon, so callers can append more rules or use it as
// the style attribute of a link.
QString accent_css() { return QStringLiteral("color: ") + widgets::ACCENT + QStringLiteral(";"); }

// Lays all sections out in one grid, so the key column lines up across them. A single row counter
// runs through headings and entries: "General" takes row 0, its five shortcuts rows 1 to 5, and
// "Visor" starts at row 6. The widget is returned without a parent; the scroll area that receives
// it becomes its owner.
QWidget* shortcut_table()
{
    auto* inner = new QWidget;
    auto* grid = new QGridLayout(inner);
    grid->setContentsMargins(0, 0, 8, 0);
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(1, 1);
    int row = 0;
    for (const auto& [section, rows] : SHORTCUTS) {
        auto* head = new QLabel(q(section).toUpper());
        head->setObjectName(QStringLiteral("section"));
        head->setStyleSheet(accent_css() + QStringLiteral(" font-size: 11px; font-weight: 700; margin-top: 8px;"));
        grid->addWidget(head, row++, 0, 1, 2);
        for (const auto& [keys, meaning] : rows) {
            auto* cap = new QLabel(q(keys));
            cap->setObjectName(QStringLiteral("keycap"));
            cap->setStyleSheet(QString::fromUtf8(kKeyCap));
            // With an alignment the key cap keeps its own width; without one it would stretch
            // across the column.
            grid->addWidget(cap, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
            auto* text = new QLabel(q(meaning));
            text->setWordWrap(true);
            grid->addWidget(text, row, 1);
            ++row;
        }
    }
    // Here row is one past the last entry. The empty row takes any spare height, which keeps the
    // entries packed at the top.
    grid->setRowStretch(row, 1);
    return inner;
}

}  // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Acerca de ") + q(APP_NAME));
    resize(560, 660);
    _info_text = _system_info();

    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(20, 18, 20, 14);
    lay->setSpacing(8);

    auto* title = new QLabel(q(APP_NAME));
    title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700; ") + accent_css());
    lay->addWidget(title);

    auto* version = new QLabel(QStringLiteral("Versión ") + q(APP_VERSION));
    version->setStyleSheet(QStringLiteral("color: #aeb0ba;"));
    lay->addWidget(version);

    // Passing all four values in one arg call matters: inserted text is not searched again, so a
    // percent sequence in the URL cannot be taken for a place marker. Escaping keeps quotes and
    // ampersands from breaking the markup. The colour is set on the link itself because rich text
    // links do not take the label's text colour.
    auto* org = new QLabel(QStringLiteral("Una aplicación del <a href=\"%1\" style=\"%2\">%3</a> (código MPC %4)")
                               .arg(q(APP_ORG_URL).toHtmlEscaped(), accent_css(), q(APP_ORG).toHtmlEscaped(),
                                    q(APP_ORG_CODE).toHtmlEscaped()));
    org->setTextFormat(Qt::RichText);
    org->setOpenExternalLinks(true);
    org->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: 600;"));
    lay->addWidget(org);

    auto* desc = new QLabel(QStringLiteral("Apilado, procesado y anotación de imágenes solares a partir de vídeos SER."));
    desc->setWordWrap(true);
    lay->addWidget(desc);

    auto* heading = new QLabel(QStringLiteral("Atajos de teclado y ratón"));
    heading->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600; margin-top: 10px;"));
    lay->addWidget(heading);

    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    // Lets the table follow the width of the area, so that long meanings wrap again when the
    // dialog is resized.
    area->setWidgetResizable(true);
    area->setWidget(shortcut_table());
    // The only stretch in the column: extra height goes to the table, and the other parts keep
    // theirs.
    lay->addWidget(area, 1);

    auto* info = new QLabel(_info_text);
    info->setObjectName(QStringLiteral("sysinfo"));
    // Shown literally, so the line breaks stay and nothing in the system strings is read as
    // markup.
    info->setTextFormat(Qt::PlainText);
    info->setTextInteractionFlags(Qt::TextSelectableByMouse);
    info->setStyleSheet(QStringLiteral("color: #8c8e96; font-size: 11px; border-top: 1px solid #3a3c44; padding-top: 8px;"));
    lay->addWidget(info);

    auto* buttons = new QHBoxLayout;
    btn_copy = widgets::ghost(new QPushButton(QStringLiteral("Copiar la información")));
    btn_copy->setToolTip(QStringLiteral("Copia al portapapeles la versión y el sistema, para enviarlo si hace falta ayuda."));
    connect(btn_copy, &QPushButton::clicked, this, &AboutDialog::_copy);
    buttons->addWidget(btn_copy);
    buttons->addStretch();
    auto* close = widgets::primary(new QPushButton(QStringLiteral("Cerrar")));
    // Enter closes the dialog unless another button has the focus.
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    lay->addLayout(buttons);
}

// Uses no dialog state, so it can be called without opening the window. Each entry added to the
// list becomes one line of the result.
QString AboutDialog::_system_info()
{
    QStringList lines;
    lines << q(APP_NAME) + " " + q(APP_VERSION) + QStringLiteral(" — ") + q(APP_BRAND);
    // The compiler and library values are macros fixed when the program is built. The width comes
    // from the pointer size: 8 bytes give "64bit".
    lines << QStringLiteral("C++ (GCC %1, libstdc++ %2) (%3)")
                 .arg(QStringLiteral(__VERSION__))
                 .arg(__GLIBCXX__)
                 .arg(QString::number(sizeof(void*) * 8) + QStringLiteral("bit"));
    // The first number comes from the headers at build time and the second from the library loaded
    // now; they can differ when Qt is a shared library.
    lines << QStringLiteral("Qt (compilado) " QT_VERSION_STR) + QStringLiteral(" · Qt ") + QString::fromLatin1(qVersion());
    lines << QStringLiteral("Matrices cv::Mat " CV_VERSION) + QStringLiteral(" · OpenCV ") + QStringLiteral(CV_VERSION);
    struct utsname u {};
    // The product name is only the fallback; when uname succeeds, the kernel name, release and
    // machine replace it.
    QString sys = QSysInfo::prettyProductName();
    if (uname(&u) == 0)
        sys = QString::fromLocal8Bit(u.sysname) + " " + QString::fromLocal8Bit(u.release) + " " +
              QString::fromLocal8Bit(u.machine);
    lines << QStringLiteral("Sistema: ") + sys;
    return lines.join(QChar('\n'));
}

void AboutDialog::_copy()
{
    QGuiApplication::clipboard()->setText(_info_text);
    // Nothing here sets the caption back, so it keeps confirming the copy while the dialog exists.
    btn_copy->setText(QStringLiteral("Copiado ✓"));
}

}  // namespace brennic::app
