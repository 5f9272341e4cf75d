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
#include <QShortcut>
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

// How long the inputs must rest before the preview follows them: typing a
// name or a scale starts no conversion per keystroke, and the preview still
// changes within 200 ms of the last change.
constexpr int kPreviewRestMs = 120;

// The labels' stored widths fit their texts at the glyph advances of the
// platform the form was laid out on; FreeType's advances for the same
// 16-pixel font come out 1 to 3 percent wider and would cut the last
// character off. Narrows a label's font just enough for its whole text.
void FitTextToWidth(QLabel* label) {
    QFont narrowed = label->font();
    for (int stretch = QFont::Unstretched; stretch >= QFont::SemiCondensed; --stretch) {
        narrowed.setStretch(stretch);
        if (QFontMetricsF(narrowed).horizontalAdvance(label->text()) <= label->width()) {
            if (stretch != QFont::Unstretched) label->setFont(narrowed);
            return;
        }
    }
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
    for (QLabel* label : findChildren<QLabel*>()) FitTextToWidth(label);

    // Single fixed border: system menu, minimize and close, no maximize.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());
    move(kWindowPosition);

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
    write_ = std::make_unique<quilvane::TBackgroundWrite>(State, std::move(inputs), this,
                                                          [this, number] { FinishWrite(number); });

    // Disabling the focused button would pass the focus on to the next
    // control, where Space or typing would change an input; the window
    // itself holds it meanwhile, so only Escape does anything.
    buttonHadFocus_ = ui.btWriteNormalMap->hasFocus();
    if (buttonHadFocus_) setFocus(Qt::OtherFocusReason);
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
    return inputs;
}

void TwndQuilvane::CancelWrite() {
    if (write_) write_->Cancel();
}

void TwndQuilvane::closeEvent(QCloseEvent* event) {
    if (write_) {
        write_->Cancel();
        write_->Wait();
        FinishWrite(writeNumber_);
    }
    QWidget::closeEvent(event);
}

void TwndQuilvane::UpdateProgressBar() {
    if (!write_ || writeClock_.elapsed() < kProgressBarDelayMs) return;
    pbWrite->setValue(static_cast<int>(std::lround(write_->Fraction() * kProgressSteps)));
    if (!pbWrite->isVisible()) {
        pbWrite->raise();
        pbWrite->show();
    }
}

void TwndQuilvane::FinishWrite(std::uint64_t number) {
    if (!write_ || number != writeNumber_) return;
    write_->Wait();
    State = write_->State();
    progressTimer_.stop();
    pbWrite->hide();
    pbWrite->reset();
    escapeCancels_->setEnabled(false);
    ui.btWriteNormalMap->setEnabled(true);
    // The focus goes back to the button unless the user moved it meanwhile.
    if (buttonHadFocus_ && (focusWidget() == this || !focusWidget()))
        ui.btWriteNormalMap->setFocus(Qt::OtherFocusReason);
    QApplication::restoreOverrideCursor();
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
    if (!wndPreview) wndPreview = std::make_unique<quilvane::TwndPreview>(this);
    wndPreview->show();
    wndPreview->raise();
    wndPreview->activateWindow();
    previewTimer_.stop();
    wndPreview->Request(CurrentInputs());
}

void TwndQuilvane::UpdatePreview() {
    if (wndPreview && wndPreview->isVisible()) wndPreview->Request(CurrentInputs());
}
