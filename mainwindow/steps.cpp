// Step availability, page switching and the step buttons, Back and Next.
#include "mainwindow/main_window.h"

#include "annotation/annotator_page.h"
#include "annotation/view.h"

#include "widgets/about_dialog.h"
#include "sources/frame_source.h"
#include "widgets/image_view.h"
#include "widgets/save_preview.h"

#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyle>
#include <QVariant>

namespace brennic::mainwindow {

bool MainWindow::_step_available(int i) const
{
    // Step 0 has no precondition, so one page can be reached even with nothing open.
    if (i == 0)
        return true;
    if (i == 1)
        return static_cast<bool>(work.ser);
    // Steps 2, 3 and 4 all need just a stack. A still image can supply one without a source, so
    // step 1 may be closed while step 2 is open.
    return !work.stack.empty();
}

// Switches without asking whether the step is available; go_step tests that first.
void MainWindow::_show_page(int i)
{
    const bool annot_page = i == STEP_ANNOT;
    const bool save_page = i == STEP_SAVE;
    // Must come before the zoom calls: _on_zoom drops a report whose source is not active_view(),
    // and both that and refresh_view read this page index.
    frame.pages->setCurrentIndex(i);
    frame.view_stack->setCurrentIndex(save_page ? 2 : annot_page ? 1 : 0);
    for (auto& [key, btn] : frame.mode_btns)
        btn->setVisible(!annot_page && !save_page);
    if (annot_page) {
        video.frame_bar->hide();
        frame._on_zoom(annotation.annot_view->zoom(), annotation.annot_view);
    } else if (save_page) {
        video.frame_bar->hide();
        save._refresh_save_preview();
        frame._on_zoom(frame.save_preview->left->scale, frame.save_preview->left);
    } else {
        // No frame_bar call in this branch: refresh_view decides the bar's visibility from the
        // mode and the page.
        refresh_view();
        frame._on_zoom(frame.view->scale, frame.view);
    }
}

void MainWindow::_update_stack_enabled()
{
    const bool ok = work.quality.has_value();
    if (quality.stack_box)
        quality.stack_box->setEnabled(ok);
    if (quality.btn_stack) {
        // Tests the busy flag as _set_busy_ui does; otherwise a step refresh during a long job
        // would enable the button again.
        quality.btn_stack->setEnabled(ok && !frame._ui_busy);
        // The frames that will really be stacked: discarded frames never are.
        const auto sel = ok ? quality.selected_best_first() : std::nullopt;
        const int k = sel ? static_cast<int>(sel->size()) : 0;
        quality.btn_stack->setText(ok ? QStringLiteral("▶  Apilar los %1 mejores fotogramas").arg(k)
                                      : QStringLiteral("▶  Apilar los fotogramas seleccionados"));
    }
    if (quality.stack_hint)
        quality.stack_hint->setText(
            ok ? QStringLiteral("Cuando acabe, pasarás automáticamente al procesado.")
               : QStringLiteral("Analiza primero la calidad de los fotogramas para poder apilar."));
}

QWidget* MainWindow::active_view() const
{
    const int cur = frame.pages->currentIndex();
    if (cur == STEP_ANNOT)
        return annotation.annot_view;
    if (cur == STEP_SAVE)
        return frame.save_preview->left;
    return frame.view;
}

void MainWindow::toggle_panel()
{
    // isHidden, not isVisible: the toggle works before the window is shown.
    frame.panel->setVisible(frame.panel->isHidden());
}

void MainWindow::show_about()
{
    app::AboutDialog dlg(this);
    dialogs->exec(dlg);
}

void MainWindow::go_step(int i)
{
    if (i < 0 || i > LAST_STEP || !_step_available(i))
        return;
    // Runs before anything is switched, so a false result leaves the current page as it was.
    if (i == STEP_ANNOT && !annotation._sync_annot_base())
        return;
    _show_page(i);
    if (i == 1 && work.ser)
        set_mode(QStringLiteral("frame"));
    // Only "frame" and "before" give way to the processed result; a chosen "compare" is kept.
    if (i == STEP_PROCESS && !work.stack.empty() &&
        (frame._mode == QLatin1String("frame") || frame._mode == QLatin1String("before")))
        set_mode(QStringLiteral("after"));
    // The annotation and save pages do not pass through refresh_view, so the overlay is brought in
    // line with the new page here.
    quality._update_ap_overlay();
    _update_steps();
}

void MainWindow::_update_steps()
{
    const int cur = frame.pages->currentIndex();
    for (int i = 0; i < static_cast<int>(frame.step_btns.size()); ++i) {
        QPushButton* b = frame.step_btns[static_cast<std::size_t>(i)];
        const bool avail = _step_available(i);
        b->setEnabled(avail);
        b->setChecked(i == cur);
        // With a still image open and page 2 showing, step 0 reads "✓ Vídeo", while step 1, passed
        // but unavailable without a source, keeps "2 Calidad y apilado".
        const bool done = i < cur && avail;
        b->setText(done ? QStringLiteral("✓ ") + step_short_name(i)
                        : QString::fromUtf8(STEP_NAMES[static_cast<std::size_t>(i)]));
        // Qt does not restyle a widget when a dynamic property changes, hence the unpolish and
        // polish, done only on a real change.
        if (b->property("done").toBool() != done) {
            b->setProperty("done", done);
            b->style()->unpolish(b);
            b->style()->polish(b);
        }
    }
    frame.btn_back->setEnabled(cur > 0);
    // Next looks only one step ahead: with a stack but no source it is disabled on page 0, though
    // the button of step 2 works.
    frame.btn_next->setEnabled(cur < LAST_STEP && _step_available(cur + 1));
    frame.btn_next->setVisible(cur < LAST_STEP);
    _update_stack_enabled();
    if (cur < LAST_STEP)
        frame.btn_next->setText(QStringLiteral("Siguiente: ") + step_short_name(cur + 1) + QStringLiteral("  →"));
    // at() throws on a missing key, so _build_view_bar must have filled the map before this runs.
    frame.mode_btns.at(QStringLiteral("frame"))->setEnabled(static_cast<bool>(work.ser));
    for (const char* m : {"before", "after", "compare"})
        frame.mode_btns.at(QString::fromLatin1(m))->setEnabled(!work.stack.empty());
    if (auto it = frame.mode_btns.find(frame._mode); it != frame.mode_btns.end())
        it->second->setChecked(true);
}

}  // namespace brennic::mainwindow
