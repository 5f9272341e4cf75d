// The main window: the form TwndQuilvane with its three click handlers.
#pragma once

#include <QLocale>
#include <QWidget>
#include <memory>
#include <string>

#include "WindowFileDialog.h"
#include <quilvane/WriteCommand.h>
#include "ui_Unit1.h"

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

public slots:
    // Runs the write command on the five inputs as they stand in the window.
    // Raises a QuilvaneError when the conversion fails.
    void btWriteNormalMapClick();
    // Fills the height-map field from odFileToOpen; cancel changes nothing.
    void btOpenHeightMapFileClick();
    // Fills the normal-map field from sdFileToWrite; cancel changes nothing.
    void btOpenNormalMapFileClick();

private:
    Ui::TwndQuilvane ui;
};

namespace quilvane {

// The decimal separator the scale is typed with under `locale`, whole, as
// UTF-8: some locales' separator is not ASCII (U+066B in Pashto or Persian).
std::string DecimalSeparatorOf(const QLocale& locale);

}  // namespace quilvane
