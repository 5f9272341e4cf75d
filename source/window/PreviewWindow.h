// The preview window, "Просмотр карты нормалей": the normal map that the
// write button would write now, computed in memory off the GUI thread and
// shown lit by a light the user drags, in its own colours, or as the height
// map. Nothing is written.
#pragma once

#include <quilvane/WriteCommand.h>

#include <QElapsedTimer>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
// area or at 1:1, centred when smaller and panned when larger. Only the
// visible pixels are sampled and shaded, so a frame costs the area's size
// whatever the map's. In the lit view the left button moves the light;
// elsewhere it pans, as the right and middle buttons and the wheel do in
// every view.
class TPreviewCanvas : public QWidget {
    Q_OBJECT

public:
    explicit TPreviewCanvas(QWidget* parent = nullptr);

    void SetPicture(std::shared_ptr<const NormalPicture> picture);
    void SetView(PreviewView view);
    void SetFit(bool fit);
    void SetLight(const PreviewLight& light);
    const PreviewLight& Light() const { return light_; }
    // A message in place of the picture (empty: the picture).
    void SetMessage(const QString& message);
    const QString& Message() const { return message_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    double Zoom() const;
    QRectF Placed() const;  // the whole picture's rectangle on the canvas
    void ClampPan();
    void MoveLightTo(const QPointF& point);

    std::shared_ptr<const NormalPicture> picture_;
    PreviewView view_ = PreviewView::Lit;
    bool fit_ = true;
    PreviewLight light_;
    QPointF pan_;  // picture pixels left and above the canvas at 1:1
    QPointF dragFrom_;
    QString message_;
};

class TwndPreview : public QWidget {
    Q_OBJECT

public:
    explicit TwndPreview(QWidget* parent = nullptr);
    ~TwndPreview() override;

    // Computes the normal map of `inputs` (the names, scale and layouts as
    // the window holds them) and shows it once done; a request made while
    // another is under way cancels that one. Only the latest is shown.
    void Request(const WriteCommandInputs& inputs);

    // Whether a request is being computed.
    bool Busy() const { return busy_; }

    TPreviewCanvas* Canvas() const { return canvas_; }

signals:
    // A request ended: its picture or its message is shown.
    void Shown();

private:
    void Work();
    void Finish(std::uint64_t generation, std::shared_ptr<const NormalPicture> picture, const QString& message);
    void ShowProgress(std::uint64_t generation, double share);

    TPreviewCanvas* canvas_;
    QProgressBar* progress_;
    QRadioButton* rbLit_;
    QRadioButton* rbColours_;
    QRadioButton* rbHeights_;
    QPushButton* btFit_;
    QPushButton* btActualSize_;
    bool busy_ = false;
    QElapsedTimer requestClock_;  // since the latest request

    // The worker thread and the one request it has yet to take.
    std::mutex lock_;
    std::condition_variable wake_;
    std::optional<WriteCommandInputs> pending_;
    std::atomic<std::uint64_t> generation_{0};  // of the newest request; older work stops
    bool quit_ = false;
    std::thread worker_;
};

}  // namespace quilvane
