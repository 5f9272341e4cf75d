#include "Unit1.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLabel>
#include <QLocale>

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

    connect(ui.btWriteNormalMap, &QPushButton::clicked, this,
            quilvane::Guarded(this, &TwndQuilvane::btWriteNormalMapClick));
    connect(ui.btOpenHeightMapFile, &QPushButton::clicked, this,
            quilvane::Guarded(this, &TwndQuilvane::btOpenHeightMapFileClick));
    connect(ui.btOpenNormalMapFile, &QPushButton::clicked, this,
            quilvane::Guarded(this, &TwndQuilvane::btOpenNormalMapFileClick));

    // The first control in the tab order takes the focus when the window is
    // activated, so Enter or Space runs the write command at once.
    ui.btWriteNormalMap->setFocus();
}

TwndQuilvane::~TwndQuilvane() = default;

void TwndQuilvane::ApplyReadingOrder(bool rightToLeft) {
    const Qt::LayoutDirection direction = rightToLeft ? Qt::RightToLeft : Qt::LeftToRight;
    for (QLineEdit* edit : {ui.edHeightMapFileName, ui.edNormalMapFileName, ui.edScale}) edit->setLayoutDirection(direction);
}

void TwndQuilvane::btWriteNormalMapClick() {
    // The texts go to the core exactly as typed, as UTF-8 (file names on
    // every platform the core runs on).
    quilvane::WriteCommandInputs inputs;
    inputs.HeightMapFileName = ui.edHeightMapFileName->text().toStdString();
    inputs.NormalMapFileName = ui.edNormalMapFileName->text().toStdString();
    inputs.ScaleText = ui.edScale->text().toStdString();
    inputs.ReadLayout = ui.rbReadRGB->isChecked() ? quilvane::SampleLayout::RGB : quilvane::SampleLayout::OneByte;
    inputs.WriteFormat = ui.rbRGBA->isChecked() ? quilvane::OutputFormat::RGBA : quilvane::OutputFormat::RGB;
    inputs.DecimalSeparator = quilvane::DecimalSeparatorOf(QLocale::system());
    quilvane::WriteCommand(State, inputs);
}

void TwndQuilvane::btOpenHeightMapFileClick() {
    if (odFileToOpen->Execute(this)) ui.edHeightMapFileName->setText(odFileToOpen->FileName());
}

void TwndQuilvane::btOpenNormalMapFileClick() {
    if (sdFileToWrite->Execute(this)) ui.edNormalMapFileName->setText(sdFileToWrite->FileName());
}
