// The preview window, "Просмотр карты нормалей": the normal map that the
// write button would write now, computed in memory off the GUI thread and
// shown lit by a light the user drags, in its own colours, or as the height
// map. Nothing is written.
#pragma once

#include <quilvane/Progress.h>
#include <quilvane/WriteCommand.h>

#include <QElapsedTimer>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "PreviewShading.h"

class QButtonGroup;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace quilvane {

// What the preview shows of a normal map.
enum class PreviewView { Lit, Colours, Heights };

// The picture area: the normal map in one of the three views, fitted to the
// area or zoomed in steps up to 8:1, centred when smaller and panned when
// larger, drawn at the screen's own pixels (1:1 is one map pixel per screen
// pixel at any scale factor). Only the visible pixels are sampled and
// shaded, so a frame costs the area's size whatever the map's. The wheel
// zooms around the pointer (with Shift it pans sideways); in the lit view
// the left button and the arrow keys move the light; the left button
// elsewhere, and the right and middle buttons in every view, pan.
class TPreviewCanvas : public QWidget {
    Q_OBJECT

public:
    explicit TPreviewCanvas(QWidget* parent = nullptr);

    void SetPicture(std::shared_ptr<const NormalPicture> picture);
    bool HasPicture() const { return picture_ != nullptr; }
    void SetView(PreviewView view);
    // Fits the whole picture into the area.
    void SetFit(bool fit);
    bool Fitted() const { return fit_; }
    // Screen pixels per map pixel (1: 1:1), at most 8:1, around the area's
    // middle.
    void SetZoom(double zoom);
    double Zoom() const;
    // The map's point (in its pixels, from its top left) under `position` of the area.
    QPointF MapPointAt(const QPointF& position) const;
    void SetLight(const PreviewLight& light);
    const PreviewLight& Light() const { return light_; }
    // A message in place of the picture (empty: the picture).
    void SetMessage(const QString& message);
    const QString& Message() const { return message_; }
    // A warning along the bottom of the picture (empty: none): the write
    // would fail though the picture can be shown.
    void SetWarning(const QString& warning);
    const QString& Warning() const { return warning_; }

    // The most a picture is enlarged by the wheel: 8 screen pixels a map pixel.
    static constexpr double kMostZoom = 8.0;

signals:
    // The zoom changed: fitted, or some steps in or out.
    void ZoomChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    double Ratio() const;       // screen pixels per logical pixel
    QSizeF ScreenSize() const;  // the area in screen pixels
    double FitZoom() const;
    QRectF Placed() const;  // the whole picture's rectangle on the area, in screen pixels
    void ClampPan();
    // Zooms to `zoom`, keeping the map point under `anchor` (screen pixels)
    // there; with `leastFit`, a zoom at or below fit fits.
    void ZoomAround(double zoom, const QPointF& anchor, bool leastFit);
    void MoveLightTo(const QPointF& point);
    void PlaceLight(const QPointF& at);  // at: the light's point, the area's shorter half the unit

    std::shared_ptr<const NormalPicture> picture_;
    PreviewView view_ = PreviewView::Lit;
    bool fit_ = true;
    double zoom_ = 1.0;  // when not fitted
    PreviewLight light_;
    QPointF lightAt_{light_.X, light_.Y};
    QPointF pan_;  // screen pixels of the zoomed picture left of and above the area
    QPointF dragFrom_;
    QString message_;
    QString warning_;
};

// Computes the picture of a preview's request: NormalMapInMemory, or in
// tests a stand-in.
using PreviewComputer = std::function<NormalPicture(const WriteCommandInputs&)>;

// Why writing to `name` would fail before any byte of the normal map is
// written, in the write command's words ("Invalid filename." where its
// folder is missing); empty when nothing is seen to stop it.
QString NormalMapNameProblem(const std::string& name);

class TwndPreview : public QWidget {
    Q_OBJECT

public:
    explicit TwndPreview(QWidget* parent = nullptr, PreviewComputer compute = {});
    ~TwndPreview() override;

    // Shows the normal map of `inputs` (the names, scale and layouts as the
    // window holds them), computed anew when something the picture depends
    // on changed or `again` asks for it; a request made while another is
    // under way cancels that one, and only the latest is shown. The normal
    // map's name and format only decide whether the write would fail, which
    // is shown at once without computing anything.
    void Request(const WriteCommandInputs& inputs, bool again = false);

    // Whether a request is being computed.
    bool Busy() const { return busy_; }

    TPreviewCanvas* Canvas() const { return canvas_; }

signals:
    // A request ended: its picture or its message is shown.
    void Shown();

protected:
    // Closing drops the picture and stops the work under way, so that a
    // closed preview holds no memory.
    void closeEvent(QCloseEvent* event) override;

private:
    void Work();
    void Finish(std::uint64_t generation, std::shared_ptr<const NormalPicture> picture, const QString& message);
    void ShowProgress(std::uint64_t generation, ProgressStep step);
    void ShowNameProblem();
    void SyncZoomButtons();

    PreviewComputer compute_;
    TPreviewCanvas* canvas_;
    QProgressBar* progress_;
    QLabel* stage_;
    QRadioButton* rbLit_;
    QRadioButton* rbColours_;
    QRadioButton* rbHeights_;
    QPushButton* btFit_;
    QPushButton* btActualSize_;
    bool busy_ = false;
    QElapsedTimer requestClock_;  // since the latest request
    std::optional<std::string> pictureKey_;  // what the picture shown or under way depends on
    std::string normalMapName_;              // the normal map's name of the latest request
    QString computeMessage_;                 // the latest request's failure, if any

    // The worker thread and the one request it has yet to take.
    std::mutex lock_;
    std::condition_variable wake_;
    std::optional<WriteCommandInputs> pending_;
    std::atomic<std::uint64_t> generation_{0};  // of the newest request; older work stops
    bool quit_ = false;
    std::thread worker_;
};

}  // namespace quilvane
