#include "window/chart_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QProgressDialog>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QSvgGenerator>
#include <QThreadPool>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QLogValueAxis>
#include <QtCharts/QValueAxis>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "measure/sleep_run.h"
#include "analysis/explain.h"
#include "render/sample_text.h"
#include "document/saved_plot.h"
#include "window/plain_message.h"

namespace {

// What a worker hands back: the document, or the one-line reason it cannot be shown.
struct ReadResult {
  report::SavedPlot saved;
  std::string error;
};

// A read that ends sooner shows no dialog, only the busy pointer.

}  // namespace

// The read in progress. The worker holds only its own copies and the promise, never the
// window: a window closed or destroyed meanwhile is never touched by it.
struct TChartWindow::Read {
  QString path;
  bool tellFailure = false;
  std::shared_ptr<std::atomic<bool>> cancelled;
  QFutureWatcher<ReadResult>* watcher = nullptr;
  QProgressDialog* progress = nullptr;
};

TChartWindow::TChartWindow(QWidget* parent)
    : QWidget(parent, Qt::Window),
      chart_(new QChart),
      view_(new QChartView(chart_, this)),
      series_{new QLineSeries(chart_), new QLineSeries(chart_)},
      log_(new QCheckBox(tr("Log scale"), this)),
      open_(new QPushButton(tr("Open..."), this)),
      watchPane_(new QWidget(this)),
      histogramChart_(new QChart),
      intervalsChart_(new QChart),
      histogram_(new QLineSeries(histogramChart_)),
      intervals_{new QLineSeries(intervalsChart_), new QLineSeries(intervalsChart_)},
      histogramX_(new QValueAxis(histogramChart_)),
      histogramY_(new QLogValueAxis(histogramChart_)),
      intervalsX_(new QValueAxis(intervalsChart_)),
      intervalsY_(new QLogValueAxis(intervalsChart_)) {
  setObjectName(QStringLiteral("ChartWindow"));
  setWindowTitle(tr("Napwatch - Chart"));
  chart_->setTitle(tr("Overshoot of each requested sleep (measured minus requested)"));
  chart_->legend()->setAlignment(Qt::AlignBottom);
  for (const bool hiRes : {false, true}) {
    QLineSeries* series = Series(hiRes);
    series->setName(QStringLiteral("%1: no run yet").arg(QString::fromLatin1(ModeCaption(hiRes))));
    series->setPointsVisible(true);
    chart_->addSeries(series);
    connect(series, &QXYSeries::hovered, this, [this, hiRes](const QPointF& point, bool entered) {
      if (!entered) {
        QToolTip::hideText();
        return;
      }
      // The pointer may rest on the line between two samples: the nearest sample is the
      // one told, with its own overshoot, not the line's height there.
      const int sample = static_cast<int>(std::clamp<long>(std::lround(point.x()), 0, SampleCount - 1));
      const std::optional<TFinishedRun>& shown = runs_[hiRes ? 1 : 0];
      const double overshoot =
          shown ? report::OvershootUs(shown->run.samples[static_cast<std::size_t>(sample)].DurCount, sample,
                                      shown->counterFrequency)
                : point.y();
      hover_ = QStringLiteral("%1: sleep %2 ms, overshoot %3 \u00b5s")
                   .arg(QString::fromLatin1(ModeCaption(hiRes)))
                   .arg(sample)
                   .arg(QLocale().toString(overshoot, 'f', 1));
      // Why it was late, as the grid's cell tells it, with this locale's separator.
      if (shown && shown->run.probed && sample >= 0 && sample < SampleCount) {
        QString detail = QString::fromStdString(report::SampleDetailText(shown->run, sample, shown->counterFrequency));
        detail.replace(QLatin1Char('.'), QLocale().decimalPoint());
        hover_ += QLatin1Char('\n') + detail.section(QLatin1Char('\n'), 1);
      }
      QToolTip::showText(QCursor::pos(), PlainToolTip(hover_), view_);
    });
  }
  view_->setRenderHint(QPainter::Antialiasing);

  open_->setObjectName(QStringLiteral("OpenButton"));
  connect(open_, &QPushButton::clicked, this, &TChartWindow::Open);
  auto* save = new QPushButton(tr("Save Image..."), this);
  connect(save, &QPushButton::clicked, this, &TChartWindow::SaveImage);
  connect(log_, &QCheckBox::toggled, this, &TChartWindow::ApplyScale);
  auto* tools = new QHBoxLayout;
  tools->addWidget(log_);
  tools->addStretch(1);
  tools->addWidget(open_);
  tools->addWidget(save);

  // A watch: the count of each bin on a log scale against the overshoot, drawn as
  // impulses; below it each interval's p99 and maximum over time.
  histogramChart_->addSeries(histogram_);
  histogram_->setName(tr("samples per bin"));
  histogramX_->setTitleText(tr("overshoot (\u00b5s)"));
  histogramX_->setLabelFormat(QStringLiteral("%g"));
  histogramY_->setTitleText(tr("samples per bin (log)"));
  histogramY_->setLabelFormat(QStringLiteral("%g"));
  histogramChart_->addAxis(histogramX_, Qt::AlignBottom);
  histogramChart_->addAxis(histogramY_, Qt::AlignLeft);
  histogram_->attachAxis(histogramX_);
  histogram_->attachAxis(histogramY_);
  histogramChart_->legend()->hide();
  intervals_[0]->setName(tr("p99"));
  intervals_[1]->setName(tr("maximum"));
  intervalsX_->setTitleText(tr("time since the watch began (s)"));
  intervalsX_->setLabelFormat(QStringLiteral("%g"));
  intervalsY_->setTitleText(tr("overshoot (\u00b5s)"));
  intervalsY_->setLabelFormat(QStringLiteral("%g"));
  intervalsChart_->addAxis(intervalsX_, Qt::AlignBottom);
  intervalsChart_->addAxis(intervalsY_, Qt::AlignLeft);
  for (QLineSeries* series : intervals_) {
    series->setPointsVisible(true);
    intervalsChart_->addSeries(series);
    series->attachAxis(intervalsX_);
    series->attachAxis(intervalsY_);
  }
  intervalsChart_->setTitle(tr("Each interval's p99 and maximum"));
  // Two charts share the window's height: with the charts' default margins and the legend
  // below, the intervals kept a plot 35 px high at the default size, and the axes' labels
  // and titles were cut to "...". The height goes to the plots; the short legend sits beside.
  intervalsChart_->legend()->setAlignment(Qt::AlignRight);
  auto* histogramView = new QChartView(histogramChart_, watchPane_);
  auto* intervalsView = new QChartView(intervalsChart_, watchPane_);
  for (QChartView* v : {histogramView, intervalsView}) v->setRenderHint(QPainter::Antialiasing);
  for (QChart* c : {histogramChart_, intervalsChart_}) {
    c->layout()->setContentsMargins(0, 0, 0, 0);
    c->setMargins(QMargins(8, 4, 8, 4));
    c->setBackgroundRoundness(0);
  }
  auto* paneLayout = new QVBoxLayout(watchPane_);
  paneLayout->setContentsMargins(0, 0, 0, 0);
  paneLayout->addWidget(histogramView, 4);
  paneLayout->addWidget(intervalsView, 3);
  watchPane_->hide();

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(view_, 1);
  layout->addWidget(watchPane_, 1);
  layout->addLayout(tools);
  auto* x = new QValueAxis(this);
  x->setTitleText(tr("requested sleep (ms)"));
  x->setLabelFormat(QStringLiteral("%d"));
  x->setRange(0, SampleCount);
  x->setTickCount(8);  // every 10 ms
  chart_->addAxis(x, Qt::AlignBottom);
  for (QLineSeries* series : series_) series->attachAxis(x);
  yLinear_ = new QValueAxis(this);
  yLinear_->setLabelFormat(QStringLiteral("%.0f"));
  // A log scale cannot show an overshoot of 0 or less; such points are left out.
  yLog_ = new QLogValueAxis(this);
  yLog_->setBase(10);
  yLog_->setLabelFormat(QStringLiteral("%g"));
  for (QAbstractAxis* y : {static_cast<QAbstractAxis*>(yLinear_), static_cast<QAbstractAxis*>(yLog_)}) {
    y->setTitleText(tr("overshoot (\u00b5s)"));
  }
  resize(800, 520);
  ApplyScale(false);
  liveTitle_ = chart_->title();
}

TChartWindow::~TChartWindow() { CancelRead(); }

void TChartWindow::ShowRun(const TFinishedRun& finished) {
  CloseFile();
  const report::RunResult& run = finished.run;
  runs_[run.hiRes ? 1 : 0] = finished;
  QList<QPointF> points;
  for (int i = 0; i < SampleCount; ++i) {
    const double overshoot =
        report::OvershootUs(run.samples[static_cast<std::size_t>(i)].DurCount, i, finished.counterFrequency);
    if (std::isfinite(overshoot)) points.append(QPointF(i, overshoot));
  }
  QLineSeries* series = Series(run.hiRes);
  series->replace(points);
  const QString when = QDateTime::fromMSecsSinceEpoch(finished.finishedAtUnixMs).toString(QStringLiteral("HH:mm:ss"));
  series->setName(QStringLiteral("%1: %2, at %3")
                      .arg(QString::fromLatin1(ModeCaption(run.hiRes)), QString::fromStdString(GrantedWords(run)), when));
  FitAxes();
}

bool TChartWindow::LogScale() const { return log_->isChecked(); }

void TChartWindow::SetLogScale(bool on) {
  log_->setChecked(on);  // the check box's toggled applies it
}

void TChartWindow::ApplyScale(bool logarithmic) {
  QAbstractAxis* wanted = logarithmic ? static_cast<QAbstractAxis*>(yLog_) : yLinear_;
  QAbstractAxis* other = logarithmic ? static_cast<QAbstractAxis*>(yLinear_) : yLog_;
  if (chart_->axes(Qt::Vertical).contains(other)) {
    for (QLineSeries* series : series_) series->detachAxis(other);
    for (QLineSeries* series : opened_) series->detachAxis(other);
    chart_->removeAxis(other);
    other->setParent(this);  // the chart gave it back; kept for the next switch
  }
  if (!chart_->axes(Qt::Vertical).contains(wanted)) {
    chart_->addAxis(wanted, Qt::AlignLeft);
    for (QLineSeries* series : series_) series->attachAxis(wanted);
    for (QLineSeries* series : opened_) series->attachAxis(wanted);
  }
  FitAxes();
}

void TChartWindow::FitAxes() {
  double low = 0, high = 1, lowestPositive = 0;
  bool any = false;
  QList<QLineSeries*> shown = opened_;
  if (shown.isEmpty()) shown = {series_[0], series_[1]};
  for (const QLineSeries* series : shown) {
    for (const QPointF& p : series->points()) {
      if (!any) low = high = p.y();
      any = true;
      low = std::min(low, p.y());
      high = std::max(high, p.y());
      if (p.y() > 0 && (lowestPositive == 0 || p.y() < lowestPositive)) lowestPositive = p.y();
    }
  }
  const double bottom = lowestPositive > 0 ? std::pow(10.0, std::floor(std::log10(lowestPositive))) : 0.1;
  yLog_->setRange(bottom, std::pow(10.0, std::ceil(std::log10(std::max(high, bottom * 10)))));
  yLinear_->setRange(std::min(0.0, low), any ? high * 1.05 + 1 : 1000);
  yLinear_->applyNiceNumbers();
}

QWidget* TChartWindow::Shown() const { return watchShown_ ? watchPane_ : static_cast<QWidget*>(view_); }

QString TChartWindow::Title() const { return watchShown_ ? histogramChart_->title() : chart_->title(); }

void TChartWindow::CloseFile() {
  for (QLineSeries* series : opened_) {
    chart_->removeSeries(series);
    delete series;
  }
  opened_.clear();
  for (QLineSeries* series : series_) series->setVisible(true);
  chart_->setTitle(liveTitle_);
  if (watchShown_) {
    watchShown_ = false;
    watchPane_->hide();
    view_->show();
    log_->setEnabled(true);
  }
  FitAxes();
}

void TChartWindow::OpenFile(const QString& path) { StartRead(path, false); }

void TChartWindow::Open() {
  const QString path = QFileDialog::getOpenFileName(this, tr("Open a Saved Watch or Runs"), QString(),
                                                    tr("JSON documents (*.json);;All files (*)"));
  if (!path.isEmpty()) StartRead(path, true);
}

void TChartWindow::StartRead(const QString& path, bool tellFailure) {
  CancelRead();
  read_ = std::make_unique<Read>();
  read_->path = path;
  read_->tellFailure = tellFailure;
  read_->cancelled = std::make_shared<std::atomic<bool>>(false);
  read_->watcher = new QFutureWatcher<ReadResult>(this);
  connect(read_->watcher, &QFutureWatcher<ReadResult>::finished, this,
          [this, watcher = read_->watcher] {
            // A cancelled read's watcher is disconnected; this guards a finish already queued.
            if (read_ == nullptr || read_->watcher != watcher) return;
            ReadResult result = watcher->future().resultCount() > 0 ? watcher->future().takeResult() : ReadResult{};
            const QString path = read_->path;
            const bool tellFailure = read_->tellFailure;
            EndRead();
            const QString error = QString::fromUtf8(result.error);
            if (error.isEmpty()) Show(result.saved);
            const QPointer<TChartWindow> self(this);  // one that hears Opened may close us
            emit Opened(path, error);
            if (self != nullptr && !error.isEmpty() && tellFailure) ShowPlainMessage(this, QMessageBox::Warning, error);
          });

  auto promise = std::make_shared<QPromise<ReadResult>>();
  read_->watcher->setFuture(promise->future());
  promise->start();
  // Only values cross to the worker: the file's name, the flag and the promise.
  QThreadPool::globalInstance()->start(
      [promise, cancelled = read_->cancelled, file = path.toUtf8().toStdString()] {
        ReadResult result;
        // A read cancelled while it waited for a free thread is not begun. Relaxed: the
        // flag only spares work; whether the result is used is decided on the window's thread.
        if (!cancelled->load(std::memory_order_relaxed)) {
          try {
            result.saved = report::LoadSavedPlot(file, cancelled.get());
          } catch (const std::bad_alloc&) {
            result.error = file + " cannot be read: there is not enough memory for it";
          } catch (const std::exception& failure) {
            result.error = failure.what();
          }
        }
        promise->addResult(std::move(result));
        promise->finish();
      });

  read_->progress = new QProgressDialog(tr("Reading %1...").arg(QFileInfo(path).fileName()), tr("Cancel"), 0, 0, this);
  read_->progress->setWindowTitle(tr("Napwatch - Open"));
  read_->progress->setMinimumDuration(progressDelayMs_);
  read_->progress->setValue(0);  // counts the minimum duration from now
  connect(read_->progress, &QProgressDialog::canceled, this, &TChartWindow::CancelRead);
  open_->setEnabled(false);
  setCursor(Qt::BusyCursor);
}

void TChartWindow::CancelRead() {
  if (read_ == nullptr) return;
  read_->cancelled->store(true, std::memory_order_relaxed);
  EndRead();
}

void TChartWindow::EndRead() {
  // The watcher may be the sender of the signal being handled: deleted later, and deaf to
  // its future from now on, so a result that comes after a cancel is dropped.
  read_->watcher->disconnect(this);
  read_->watcher->deleteLater();
  read_->progress->disconnect(this);
  read_->progress->hide();
  read_->progress->deleteLater();
  read_.reset();
  open_->setEnabled(true);
  unsetCursor();
}

void TChartWindow::closeEvent(QCloseEvent* event) {
  CancelRead();  // a file read for a window that is closed would show up unasked
  QWidget::closeEvent(event);
}

void TChartWindow::Show(const report::SavedPlot& saved) {
  CloseFile();
  if (!saved.isWatch) {
    for (const report::RunSeries& run : saved.runs) {
      auto* series = new QLineSeries(chart_);
      series->setName(QString::fromStdString(run.name));
      series->setPointsVisible(true);
      QList<QPointF> points;
      for (const auto& [x, y] : run.points) points.append(QPointF(x, y));
      series->replace(points);
      chart_->addSeries(series);
      for (QAbstractAxis* axis : chart_->axes()) series->attachAxis(axis);
      opened_.append(series);
    }
    for (QLineSeries* series : series_) series->setVisible(false);
    // Plain text: a file's name is shown as it is, never as markup.
    chart_->setTitle(QString::fromStdString(saved.title).toHtmlEscaped());
    FitAxes();
    return;
  }
  const report::WatchPlot& w = saved.watch;
  // Impulses from 0.5, so that a bin of one sample still shows on the log scale.
  QList<QPointF> impulses;
  double top = 1, right = 1;
  for (const report::PlotBin& bin : w.bins) {
    const double x = (bin.fromUs + bin.toUs) / 2;
    const auto count = static_cast<double>(bin.count);
    impulses << QPointF(x, 0.5) << QPointF(x, count) << QPointF(x, 0.5);
    top = std::max(top, count);
    right = std::max(right, bin.toUs);
  }
  histogram_->replace(impulses);
  histogramX_->setRange(0, right);
  histogramX_->applyNiceNumbers();
  histogramY_->setRange(0.5, std::pow(10.0, std::ceil(std::log10(top) + 1e-9)));
  histogramChart_->setTitle(QString::fromStdString(w.title + "\n" + w.summary).toHtmlEscaped().replace(
      QLatin1Char('\n'), QStringLiteral("<br>")));
  QList<QPointF> p99, max;
  double low = 1e300, high = 1, end = 1;
  for (const report::PlotInterval& i : w.intervals) {
    p99.append(QPointF(i.toS, std::max(i.p99Us, 0.1)));
    max.append(QPointF(i.toS, std::max(i.maxUs, 0.1)));
    low = std::min(low, std::max(i.p99Us, 0.1));
    high = std::max(high, i.maxUs);
    end = std::max(end, i.toS);
  }
  intervals_[0]->replace(p99);
  intervals_[1]->replace(max);
  if (low > high) low = 1;
  intervalsX_->setRange(0, end);
  intervalsX_->applyNiceNumbers();
  intervalsY_->setRange(std::pow(10.0, std::floor(std::log10(low))), std::pow(10.0, std::ceil(std::log10(high) + 1e-9)));
  watchShown_ = true;
  view_->hide();
  watchPane_->show();
  log_->setEnabled(false);
}

bool TChartWindow::SavePng(const QString& path) const {
  // The chart lays itself out on posted events: a change made just now is drawn too.
  QCoreApplication::sendPostedEvents();
  return Shown()->grab().save(path, "PNG");
}

bool TChartWindow::SaveSvg(const QString& path) const {
  QWidget* shown = Shown();
  QSvgGenerator svg;
  svg.setFileName(path);
  svg.setSize(shown->size());
  svg.setViewBox(QRect(QPoint(0, 0), shown->size()));
  svg.setTitle(windowTitle());
  QCoreApplication::sendPostedEvents();
  QPainter painter;
  if (!painter.begin(&svg)) return false;
  shown->render(&painter);
  return painter.end();
}

void TChartWindow::SaveImage() {
  const QString png = tr("PNG image (*.png)");
  const QString svg = tr("SVG drawing (*.svg)");
  QString filter = png;
  QString path = QFileDialog::getSaveFileName(this, tr("Save Image"), QStringLiteral("napwatch-chart.png"),
                                              png + QStringLiteral(";;") + svg, &filter);
  if (path.isEmpty()) return;
  const bool isSvg = path.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive) ||
                     (!path.endsWith(QStringLiteral(".png"), Qt::CaseInsensitive) && filter == svg);
  if (!path.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive) && !path.endsWith(QStringLiteral(".png"), Qt::CaseInsensitive)) {
    path += isSvg ? QStringLiteral(".svg") : QStringLiteral(".png");
  }
  if (!(isSvg ? SaveSvg(path) : SavePng(path))) {
    ShowPlainMessage(this, QMessageBox::Critical, tr("Could not save %1.").arg(path));
  }
}
