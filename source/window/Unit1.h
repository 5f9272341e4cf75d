// The main window: the form TwndQuilvane with its three click handlers.
#pragma once

#include <QElapsedTimer>
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "BackgroundWrite.h"
#include "PreviewWindow.h"
#include "WindowFileDialog.h"
#include <quilvane/WriteCommand.h>
#include "ui_Unit1.h"

class QLabel;
class QProgressBar;
class QShortcut;

class TwndQuilvane : public QWidget {
    Q_OBJECT

public:
    explicit TwndQuilvane(QWidget* parent = nullptr);
    ~TwndQuilvane() override;

    // The file dialogs of the two browse buttons; tests may replace them.
    std::unique_ptr<quilvane::TFileDialog> odFileToOpen;
    std::unique_ptr<quilvane::TFileDialog> sdFileToWrite;

    // What the last write command stored: the two names, the headers and
    // dimensions of the height map, and Scale.
    quilvane::ConversionState State;

    // Sets the reading order of the three edits: right to left only where the
    // system reads right to left; elsewhere they are ordinary fields.
    void ApplyReadingOrder(bool rightToLeft);

    // Whether a write command is running (until its error box, if any, is closed).
    bool Writing() const { return write_ != nullptr; }

    // The preview window, made by the first press of "Просмотр".
    std::unique_ptr<quilvane::TwndPreview> wndPreview;

    // The write command's inputs as the window holds them now.
    quilvane::WriteCommandInputs CurrentInputs() const;

    // What the write button runs: WriteCommand unless a test puts a stand-in here.
    quilvane::WriteCommandRunner RunWriteCommand;
    // What the preview computes its picture with: NormalMapInMemory unless a
    // test puts a stand-in here before the preview opens.
    quilvane::PreviewComputer ComputePreview;

signals:
    // A write command has ended: succeeded, failed (after its error box was
    // closed) or was cancelled.
    void writeFinished();

public slots:
    // Starts the write command on the five inputs as they stand in the
    // window, on a thread of its own, and returns at once; does nothing while
    // a write runs. A failure shows the error box when the command ends; a
    // cancelled command shows nothing.
    void btWriteNormalMapClick();
    // Cancels a running write command (the old normal map stays as it was).
    void CancelWrite();
    // Fills the height-map field from odFileToOpen; cancel changes nothing.
    void btOpenHeightMapFileClick();
    // Fills the normal-map field from sdFileToWrite; cancel changes nothing.
    void btOpenNormalMapFileClick();
    // Opens the preview window, or raises it, showing the normal map of the
    // inputs as they stand; it follows their changes while it is open.
    void btPreviewClick();

protected:
    // Closing the window cancels a running write and waits briefly for it
    // to end; a write that takes longer to stop ends with the window already
    // gone from the screen, and the window closes then.
    void closeEvent(QCloseEvent* event) override;

private:
    // Ends the write numbered `number` if it is still the running one:
    // restores the window, keeps the state the command left, shows its
    // error unless it was cancelled.
    void FinishWrite(std::uint64_t number);
    // Shows the progress bar and moves it to where the write has come.
    void UpdateProgressBar();
    // Asks the open preview for the normal map of the inputs as they stand.
    void UpdatePreview();
    // Places the window at its stored position, moved only as far as it
    // takes to keep it whole on its screen.
    void PlaceOnScreen();

    Ui::TwndQuilvane ui;
    std::unique_ptr<quilvane::TBackgroundWrite> write_;
    std::uint64_t writeNumber_ = 0;
    QPointer<QWidget> focusBefore_;  // where the focus was when the write started
    bool closeAfterWrite_ = false;
    QElapsedTimer writeClock_;
    QTimer progressTimer_;
    QProgressBar* pbWrite = nullptr;
    QLabel* lbStage = nullptr;  // the stage of a long write, beside its bar
    QShortcut* escapeCancels_ = nullptr;
    QTimer previewTimer_;  // a change of the inputs reaches the preview once they rest
};

namespace quilvane {

// The decimal separator the scale is typed with under `locale`, whole, as
// UTF-8: some locales' separator is not ASCII (U+066B in Pashto or Persian).
std::string DecimalSeparatorOf(const QLocale& locale);

}  // namespace quilvane
