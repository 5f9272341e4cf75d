#include "PreviewWindow.h"

#include <quilvane/QuilvaneError.h>

#include <QButtonGroup>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <vector>

namespace quilvane {
namespace {

// The picture area's background: dark, so that both a light and a dark
// normal map stand out from it.
const QColor kCanvasBackground(48, 48, 48);

// A fitted picture is enlarged at most this much (a tiny map stays legible
// without turning into a few blurred blocks).
constexpr double kMostFitZoom = 16.0;

// Bytes of an entry of a NormalPicture: red, green, blue, height.
constexpr int kEntryBytes = 4;

// Work that ends sooner shows no progress bar, which would only flicker.
constexpr qint64 kQuietMilliseconds = 250;

}  // namespace

TPreviewCanvas::TPreviewCanvas(QWidget* parent) : QWidget(parent) {
    setMinimumSize(256, 256);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::CrossCursor);
}

void TPreviewCanvas::SetPicture(std::shared_ptr<const NormalPicture> picture) {
    picture_ = std::move(picture);
    message_.clear();
    ClampPan();
    update();
}

void TPreviewCanvas::SetView(PreviewView view) {
    view_ = view;
    setCursor(view == PreviewView::Lit ? Qt::CrossCursor : Qt::OpenHandCursor);
    update();
}

void TPreviewCanvas::SetFit(bool fit) {
    fit_ = fit;
    ClampPan();
    update();
}

void TPreviewCanvas::SetLight(const PreviewLight& light) {
    light_ = light;
    update();
}

void TPreviewCanvas::SetMessage(const QString& message) {
    message_ = message;
    update();
}

double TPreviewCanvas::Zoom() const {
    if (!picture_ || !fit_ || picture_->Width <= 0 || picture_->Height <= 0) return 1.0;
    return std::min({static_cast<double>(width()) / picture_->Width, static_cast<double>(height()) / picture_->Height,
                     kMostFitZoom});
}

QRectF TPreviewCanvas::Placed() const {
    const double zoom = Zoom();
    const double w = picture_->Width * zoom, h = picture_->Height * zoom;
    // Centred along a side where it is smaller than the canvas, else panned.
    const double x = w <= width() ? (width() - w) / 2 : -pan_.x();
    const double y = h <= height() ? (height() - h) / 2 : -pan_.y();
    return {x, y, w, h};
}

void TPreviewCanvas::ClampPan() {
    if (!picture_) return;
    const double zoom = Zoom();
    const double spareX = std::max(0.0, picture_->Width * zoom - width());
    const double spareY = std::max(0.0, picture_->Height * zoom - height());
    pan_ = {std::clamp(pan_.x(), 0.0, spareX), std::clamp(pan_.y(), 0.0, spareY)};
}

void TPreviewCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kCanvasBackground);
    if (!message_.isEmpty() || !picture_ || picture_->Width <= 0 || picture_->Height <= 0) {
        painter.setPen(Qt::white);
        painter.drawText(rect().adjusted(16, 16, -16, -16), Qt::AlignCenter | Qt::TextWordWrap, message_);
        return;
    }
    const QRectF placed = Placed();
    const QRect visible = placed.toAlignedRect() & rect();
    if (visible.isEmpty()) return;
    // Each canvas pixel shows the picture pixel under its centre.
    std::vector<std::uint8_t> sampled(static_cast<std::size_t>(visible.width()) * visible.height() * kEntryBytes);
    SamplePicture(picture_->Entries.data(), picture_->Width, picture_->Height, Zoom(), visible.left() - placed.left(),
                  visible.top() - placed.top(), visible.width(), visible.height(), sampled.data());
    QImage image(visible.size(), QImage::Format_RGB32);
    auto* pixels = reinterpret_cast<std::uint32_t*>(image.bits());
    const std::ptrdiff_t stride = image.bytesPerLine() / 4;
    const std::ptrdiff_t sampledStride = std::ptrdiff_t{visible.width()} * kEntryBytes;
    if (view_ == PreviewView::Lit) {
        ShadeNormals(sampled.data(), sampledStride, kEntryBytes, visible.width(), visible.height(), light_, pixels,
                     stride);
    } else {
        for (int j = 0; j < visible.height(); ++j) {
            const std::uint8_t* p = sampled.data() + j * sampledStride;
            std::uint32_t* o = pixels + j * stride;
            for (int i = 0; i < visible.width(); ++i, p += kEntryBytes) {
                o[i] = view_ == PreviewView::Colours
                           ? 0xFF000000u | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]
                           : 0xFF000000u | std::uint32_t{p[3]} * 0x010101u;
            }
        }
    }
    painter.drawImage(visible.topLeft(), image);
}

void TPreviewCanvas::MoveLightTo(const QPointF& point) {
    // The canvas's shorter half is the unit: the edges of a square canvas
    // put the light on the horizon.
    const double unit = std::max(1.0, std::min(width(), height()) / 2.0);
    SetLight(LightToward((point.x() - width() / 2.0) / unit, (height() / 2.0 - point.y()) / unit));
}

void TPreviewCanvas::mousePressEvent(QMouseEvent* event) {
    dragFrom_ = event->position();
    if (event->button() == Qt::LeftButton && view_ == PreviewView::Lit) MoveLightTo(event->position());
}

void TPreviewCanvas::mouseMoveEvent(QMouseEvent* event) {
    const bool lightDrag = (event->buttons() & Qt::LeftButton) && view_ == PreviewView::Lit;
    if (lightDrag) {
        MoveLightTo(event->position());
        return;
    }
    if (event->buttons() & (Qt::LeftButton | Qt::RightButton | Qt::MiddleButton)) {
        pan_ -= event->position() - dragFrom_;
        dragFrom_ = event->position();
        ClampPan();
        update();
    }
}

void TPreviewCanvas::wheelEvent(QWheelEvent* event) {
    const QPoint steps = event->angleDelta() / 8;  // in degrees, 15 a notch
    // A vertical wheel with Shift pans sideways.
    const bool sideways = event->modifiers() & Qt::ShiftModifier;
    pan_ -= sideways ? QPointF(steps.y(), 0) * 4 : QPointF(steps.x(), steps.y()) * 4;
    ClampPan();
    update();
}

void TPreviewCanvas::resizeEvent(QResizeEvent*) { ClampPan(); }

TwndPreview::TwndPreview(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("wndPreview");
    setWindowTitle(QStringLiteral("Просмотр карты нормалей"));
    resize(640, 560);

    canvas_ = new TPreviewCanvas(this);
    canvas_->setObjectName("pbPicture");
    progress_ = new QProgressBar(this);
    progress_->setObjectName("pgPreview");
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(6);
    progress_->hide();

    rbLit_ = new QRadioButton(QStringLiteral("Освещение"), this);
    rbLit_->setObjectName("rbLit");
    rbColours_ = new QRadioButton(QStringLiteral("Цвета нормалей"), this);
    rbColours_->setObjectName("rbColours");
    rbHeights_ = new QRadioButton(QStringLiteral("Карта высот"), this);
    rbHeights_->setObjectName("rbHeights");
    rbLit_->setChecked(true);
    btFit_ = new QPushButton(QStringLiteral("Вписать"), this);
    btFit_->setObjectName("btFit");
    btActualSize_ = new QPushButton(QStringLiteral("1:1"), this);
    btActualSize_->setObjectName("btActualSize");
    for (QPushButton* button : {btFit_, btActualSize_}) button->setCheckable(true);
    btFit_->setChecked(true);
    auto* zoom = new QButtonGroup(this);
    zoom->addButton(btFit_);
    zoom->addButton(btActualSize_);

    auto* bar = new QHBoxLayout;
    bar->addWidget(rbLit_);
    bar->addWidget(rbColours_);
    bar->addWidget(rbHeights_);
    bar->addStretch();
    bar->addWidget(btFit_);
    bar->addWidget(btActualSize_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(canvas_, 1);
    layout->addWidget(progress_);

    connect(rbLit_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) canvas_->SetView(PreviewView::Lit);
    });
    connect(rbColours_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) canvas_->SetView(PreviewView::Colours);
    });
    connect(rbHeights_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) canvas_->SetView(PreviewView::Heights);
    });
    connect(btFit_, &QPushButton::toggled, this, [this](bool on) { canvas_->SetFit(on); });

    worker_ = std::thread([this] { Work(); });
}

TwndPreview::~TwndPreview() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        quit_ = true;
        ++generation_;  // stops the work under way at its next report
    }
    wake_.notify_all();
    worker_.join();
}

void TwndPreview::Request(const WriteCommandInputs& inputs) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        pending_ = inputs;
        ++generation_;
    }
    busy_ = true;
    requestClock_.start();
    wake_.notify_all();
}

void TwndPreview::Work() {
    for (;;) {
        WriteCommandInputs inputs;
        std::uint64_t generation = 0;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return quit_ || pending_.has_value(); });
            if (quit_) return;
            inputs = std::move(*pending_);
            pending_.reset();
            generation = generation_;
        }
        // A newer request, or closing, stops this one at its next report.
        inputs.Progress = [this, generation](std::int64_t done, std::int64_t total) {
            if (generation_ != generation) return false;
            const double share = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
            QMetaObject::invokeMethod(
                this, [this, generation, share] { ShowProgress(generation, share); }, Qt::QueuedConnection);
            return true;
        };
        std::shared_ptr<const NormalPicture> picture;
        QString message;
        try {
            picture = std::make_shared<const NormalPicture>(NormalMapInMemory(inputs));
        } catch (...) {
            message = QString::fromStdString(MessageForDisplay(MessageOfException(std::current_exception())));
        }
        if (generation_ != generation) continue;  // stale: a newer request is waiting or under way
        // Queued to the window's thread; dropped if the window is gone.
        QMetaObject::invokeMethod(
            this, [this, generation, picture, message] { Finish(generation, picture, message); }, Qt::QueuedConnection);
    }
}

void TwndPreview::ShowProgress(std::uint64_t generation, double share) {
    if (generation != generation_ || requestClock_.elapsed() < kQuietMilliseconds) return;
    progress_->setValue(static_cast<int>(share * 1000));
    progress_->show();
}

void TwndPreview::Finish(std::uint64_t generation, std::shared_ptr<const NormalPicture> picture,
                         const QString& message) {
    if (generation != generation_) return;
    busy_ = false;
    progress_->hide();
    if (picture)
        canvas_->SetPicture(std::move(picture));
    else
        canvas_->SetMessage(message);
    emit Shown();
}

}  // namespace quilvane
