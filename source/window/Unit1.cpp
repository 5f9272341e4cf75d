#include "Unit1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFont>
#include <QFontMetricsF>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <chrono>
#include <cmath>

#include "WindowErrors.h"
#include "WindowStyle.h"

namespace quilvane {

std::string DecimalSeparatorOf(const QLocale& locale) { return locale.decimalPoint().toStdString(); }

}  // namespace quilvane

namespace {

// The window's font is 16 pixels high; the form file can only store point
// sizes, which would grow with the screen's DPI while the layout does not.
constexpr int kFontPixelSize = 16;

// The outer window's stored position on the screen.
constexpr QPoint kWindowPosition{100, 100};

// The progress bar: a strip along the window's bottom edge, below the write
// button (which ends at y 329), shown once a write has run this long, and
// moved this often while it runs.
constexpr int kProgressBarHeight = 4;
constexpr int kProgressBarDelayMs = 500;
constexpr int kProgressIntervalMs = 50;
constexpr int kProgressSteps = 1000;

// The stage's name shows left of the write button while the bar does, in a
// smaller size of the window's font.
constexpr QRect kStageLabelGeometry{8, 306, 216, 20};
constexpr int kStageFontPixelSize = 13;

// How long closing the window waits for a cancelled write to end before it
// leaves the screen and lets the write end by itself.
constexpr std::chrono::milliseconds kCloseWait{300};

// How long the inputs must rest before the preview follows them: typing a
// name or a scale starts no conversion per keystroke, and the preview still
// changes within 200 ms of the last change.
constexpr int kPreviewRestMs = 120;

// The labels' stored widths fit their texts at the glyph advances of the
// platform the form was laid out on; FreeType's advances for the same
// 16-pixel font come out 1 to 3 percent wider and would cut the last
// character off. Narrows a label's font just enough for its whole text.
template <class Control>
void FitTextToWidth(Control* control, double width) {
    QFont narrowed = control->font();
    for (int stretch = QFont::Unstretched; stretch >= QFont::Condensed; --stretch) {
        narrowed.setStretch(stretch);
        if (QFontMetricsF(narrowed).horizontalAdvance(control->text()) <= width) {
            if (stretch != QFont::Unstretched) control->setFont(narrowed);
            return;
        }
    }
}

// The space either side of a button's text, as the "Открыть" buttons have it.
double TextPadding(const QPushButton* button) {
    return (button->width() - QFontMetricsF(button->font()).horizontalAdvance(button->text())) / 2;
}

}  // namespace

TwndQuilvane::TwndQuilvane(QWidget* parent)
    : QWidget(parent),
      odFileToOpen(quilvane::MakeFileDialog(quilvane::FileDialogKind::Open)),
      sdFileToWrite(quilvane::MakeFileDialog(quilvane::FileDialogKind::Save)) {
    ui.setupUi(this);
    quilvane::ApplyWindowStyle(this);

    QFont windowFont = font();
    windowFont.setPixelSize(kFontPixelSize);
    setFont(windowFont);
    for (QLabel* label : findChildren<QLabel*>()) FitTextToWidth(label, label->width());
    // "Просмотр" is a little wider than "Открыть" in the same button's width:
    // narrowed to keep the same space either side of its text.
    FitTextToWidth(ui.btPreview, ui.btPreview->width() - 2 * TextPadding(ui.btOpenHeightMapFile));

    // Single fixed border: system menu, minimize and close, no maximize.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());
    PlaceOnScreen();

    ApplyReadingOrder(QLocale::system().textDirection() == Qt::RightToLeft);

    // Made here rather than in the form: it lies over the window's bottom
    // strip, hidden but while a long write runs, and takes no focus.
    pbWrite = new QProgressBar(this);
    pbWrite->setObjectName(QStringLiteral("pbWrite"));
    pbWrite->setGeometry(0, height() - kProgressBarHeight, width(), kProgressBarHeight);
    pbWrite->setRange(0, kProgressSteps);
    pbWrite->setTextVisible(false);
    pbWrite->setFocusPolicy(Qt::NoFocus);
    pbWrite->setStyleSheet(QStringLiteral("QProgressBar { border: none; background: rgb(0, 104, 152); }"
                                          "QProgressBar::chunk { background: white; }"));
    pbWrite->hide();
    lbStage = new QLabel(this);
    lbStage->setObjectName(QStringLiteral("lbStage"));
    lbStage->setGeometry(kStageLabelGeometry);
    QFont stageFont = font();
    stageFont.setPixelSize(kStageFontPixelSize);
    lbStage->setFont(stageFont);
    lbStage->setPalette(ui.lbScale->palette());
    lbStage->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lbStage->hide();
    progressTimer_.setInterval(kProgressIntervalMs);
    connect(&progressTimer_, &QTimer::timeout, this, &TwndQuilvane::UpdateProgressBar);

    // Escape cancels a running write; it does nothing otherwise.
    escapeCancels_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escapeCancels_->setContext(Qt::WindowShortcut);
    escapeCancels_->setEnabled(false);
    connect(escapeCancels_, &QShortcut::activated, this, &TwndQuilvane::CancelWrite);

    connect(ui.btWriteNormalMap, &QPushButton::clicked, this,
            quilvane::Guarded(this, &TwndQuilvane::btWriteNormalMapClick));
    connect(ui.btOpenHeightMapFile, &QPushButton::clicked, this,
            quilvane::Guarded(this, &TwndQuilvane::btOpenHeightMapFileClick));
    connect(ui.btOpenNormalMapFile, &QPushButton::clicked, this,
            quilvane::Guarded(this, &TwndQuilvane::btOpenNormalMapFileClick));
    connect(ui.btPreview, &QPushButton::clicked, this, quilvane::Guarded(this, &TwndQuilvane::btPreviewClick));

    // Ctrl+P presses "Просмотр" from anywhere in the window. The button takes
    // the focus on a click only, so Tab walks the window as before.
    auto* previewKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_P), this);
    previewKey->setContext(Qt::WindowShortcut);
    connect(previewKey, &QShortcut::activated, ui.btPreview, &QPushButton::click);

    // The preview follows the inputs: once they have not changed for a
    // moment, the newest reach it (the work it has under way is dropped).
    previewTimer_.setSingleShot(true);
    previewTimer_.setInterval(kPreviewRestMs);
    connect(&previewTimer_, &QTimer::timeout, this, &TwndQuilvane::UpdatePreview);
    for (QLineEdit* edit : {ui.edHeightMapFileName, ui.edNormalMapFileName, ui.edScale})
        connect(edit, &QLineEdit::textChanged, &previewTimer_, qOverload<>(&QTimer::start));
    for (QRadioButton* button : {ui.rbReadRGB, ui.rbReadB, ui.rbRGB, ui.rbRGBA})
        connect(button, &QRadioButton::toggled, &previewTimer_, qOverload<>(&QTimer::start));

    // The first control in the tab order takes the focus when the window is
    // activated, so Enter or Space runs the write command at once.
    ui.btWriteNormalMap->setFocus();
}

void TwndQuilvane::PlaceOnScreen() {
    QScreen* screen = QGuiApplication::screenAt(kWindowPosition);
    if (!screen) screen = QGuiApplication::primaryScreen();
    QPoint place = kWindowPosition;
    if (screen) {
        // At a large scale factor the stored position would put the fixed
        // size's right or bottom part off the screen.
        const QRect room = screen->availableGeometry();
        const QSize outer = frameGeometry().size();
        place.setX(std::max(room.left(), std::min(place.x(), room.left() + room.width() - outer.width())));
        place.setY(std::max(room.top(), std::min(place.y(), room.top() + room.height() - outer.height())));
    }
    move(place);
}

TwndQuilvane::~TwndQuilvane() {
    // Cancels a write still running and waits for its thread before the
    // controls go.
    if (write_) {
        write_.reset();
        QApplication::restoreOverrideCursor();
    }
}

void TwndQuilvane::ApplyReadingOrder(bool rightToLeft) {
    const Qt::LayoutDirection direction = rightToLeft ? Qt::RightToLeft : Qt::LeftToRight;
    for (QLineEdit* edit : {ui.edHeightMapFileName, ui.edNormalMapFileName, ui.edScale}) edit->setLayoutDirection(direction);
}

void TwndQuilvane::btWriteNormalMapClick() {
    // Two writes never overlap: the button is disabled while one runs, and
    // a direct call meanwhile does nothing.
    if (write_) return;
    quilvane::WriteCommandInputs inputs = CurrentInputs();
    const std::uint64_t number = ++writeNumber_;
    write_ = std::make_unique<quilvane::TBackgroundWrite>(
        State, std::move(inputs), this, [this, number] { FinishWrite(number); }, RunWriteCommand);

    // Disabling the focused button would pass the focus on to the next
    // control, where Space or typing would change an input; the window
    // itself holds it meanwhile, so only Escape does anything, and it goes
    // back where it was when the write ends.
    focusBefore_ = focusWidget();
    if (ui.btWriteNormalMap->hasFocus()) setFocus(Qt::OtherFocusReason);
    ui.btWriteNormalMap->setEnabled(false);
    escapeCancels_->setEnabled(true);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    writeClock_.start();
    progressTimer_.start();
}

quilvane::WriteCommandInputs TwndQuilvane::CurrentInputs() const {
    // The texts go to the core exactly as typed, as UTF-8 (file names on
    // every platform the core runs on).
    quilvane::WriteCommandInputs inputs;
    inputs.HeightMapFileName = ui.edHeightMapFileName->text().toStdString();
    inputs.NormalMapFileName = ui.edNormalMapFileName->text().toStdString();
    inputs.ScaleText = ui.edScale->text().toStdString();
    inputs.ReadLayout = ui.rbReadRGB->isChecked() ? quilvane::SampleLayout::RGB : quilvane::SampleLayout::OneByte;
    inputs.WriteFormat = ui.rbRGBA->isChecked() ? quilvane::OutputFormat::RGBA : quilvane::OutputFormat::RGB;
    inputs.DecimalSeparator = quilvane::DecimalSeparatorOf(QLocale::system());
    // The window has no setting for the budget: half the machine's memory.
    inputs.Memory = quilvane::MachineMemoryBudget();
    return inputs;
}

void TwndQuilvane::CancelWrite() {
    if (write_) write_->Cancel();
}

void TwndQuilvane::closeEvent(QCloseEvent* event) {
    if (write_) {
        write_->Cancel();
        // A write stops at its next progress report, well within the wait;
        // one that does not leaves the screen with the window, which closes
        // when the write has ended (FinishWrite), so the window never hangs.
        if (!write_->WaitFor(kCloseWait)) {
            closeAfterWrite_ = true;
            if (wndPreview) wndPreview->close();
            hide();
            event->ignore();
            return;
        }
        FinishWrite(writeNumber_);
    }
    QWidget::closeEvent(event);
}

void TwndQuilvane::UpdateProgressBar() {
    if (!write_ || writeClock_.elapsed() < kProgressBarDelayMs) return;
    // Each stage moves the bar from its start to its end; the label names it.
    pbWrite->setValue(static_cast<int>(std::lround(write_->Fraction() * kProgressSteps)));
    lbStage->setText(write_->Reported() ? QString::fromUtf8(quilvane::StageText(write_->Stage())) : QString());
    if (!pbWrite->isVisible()) {
        pbWrite->raise();
        pbWrite->show();
        lbStage->show();
    }
}

void TwndQuilvane::FinishWrite(std::uint64_t number) {
    if (!write_ || number != writeNumber_) return;
    write_->Wait();
    State = write_->State();
    progressTimer_.stop();
    pbWrite->hide();
    pbWrite->reset();
    lbStage->hide();
    lbStage->clear();
    escapeCancels_->setEnabled(false);
    ui.btWriteNormalMap->setEnabled(true);
    // The focus goes back where it was unless the user moved it meanwhile.
    if (focusBefore_ && (focusWidget() == this || !focusWidget() || focusWidget() == focusBefore_))
        focusBefore_->setFocus(Qt::OtherFocusReason);
    focusBefore_.clear();
    QApplication::restoreOverrideCursor();
    if (closeAfterWrite_) {
        // The window was closed while the write ran: it was cancelled, and
        // the window goes now that the write has ended.
        write_.reset();
        emit writeFinished();
        close();
        return;
    }
    // The error box of today's failures, shown while the write still counts
    // as running, so that nothing starts another before it is closed.
    if (write_->Error() && !write_->WasCancelled()) quilvane::ReportException(write_->Error());
    write_.reset();
    emit writeFinished();
}

void TwndQuilvane::btOpenHeightMapFileClick() {
    if (odFileToOpen->Execute(this)) ui.edHeightMapFileName->setText(odFileToOpen->FileName());
}

void TwndQuilvane::btOpenNormalMapFileClick() {
    if (sdFileToWrite->Execute(this)) ui.edNormalMapFileName->setText(sdFileToWrite->FileName());
}

void TwndQuilvane::btPreviewClick() {
    if (!wndPreview) wndPreview = std::make_unique<quilvane::TwndPreview>(this, ComputePreview);
    wndPreview->show();
    wndPreview->raise();
    wndPreview->activateWindow();
    previewTimer_.stop();
    // Pressed again: computed anew, the height map may have changed on disk.
    wndPreview->Request(CurrentInputs(), true);
}

void TwndQuilvane::UpdatePreview() {
    if (wndPreview && wndPreview->isVisible()) wndPreview->Request(CurrentInputs());
}
