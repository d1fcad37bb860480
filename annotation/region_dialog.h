#pragma once
// The modal editor of one active region's five fields. It reads the record
// when built and never writes to it: the caller applies `values` when the
// dialog is accepted. GUI thread only.
#include "core/json.h"

#include <QColor>
#include <QDialog>

#include <array>
#include <utility>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace brennic::widgets {
class Dialogs;
}

namespace brennic::annotation {

class Annotation;

// Magnetic classes: code stored in the record, text shown.
inline constexpr std::array<std::pair<const char*, const char*>, 8> MAG_CLASSES{{
    {"", "Ninguna"},
    {"α", "α - Alpha"},
    {"β", "β - Beta"},
    {"γ", "γ - Gamma"},
    {"βγ", "β-γ - Beta-Gamma"},
    {"δ", "δ - Delta"},
    {"βδ", "β-δ - Beta-Delta"},
    {"βγδ", "β-γ-δ - Beta-Gamma-Delta"},
}};

class RegionDialog : public QDialog {
    Q_OBJECT
public:
    // `dialogs` answers the colour picker; it must outlive the dialog.
    RegionDialog(QWidget* parent, const Annotation& ann, widgets::Dialogs& dialogs);

    // color, regio, taques, classif, notes.
    Json values() const;
    void _paint_color();
    void _pick();

    QColor color;
    QPushButton* btn_color;
    QLineEdit* ed_reg;
    QSpinBox* sp;
    QComboBox* cb;
    QPlainTextEdit* ed_notes;

private:
    widgets::Dialogs& dialogs_;
};

}  // namespace brennic::annotation
