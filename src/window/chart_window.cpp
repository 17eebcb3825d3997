#include "window/chart_window.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QCursor>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSvgGenerator>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QLogValueAxis>
#include <QtCharts/QValueAxis>

#include <algorithm>
#include <cmath>

#include "measure/sleep_run.h"
#include "report/explain.h"

TChartWindow::TChartWindow(QWidget* parent)
    : QWidget(parent, Qt::Window),
      chart_(new QChart),
      view_(new QChartView(chart_, this)),
      series_{new QLineSeries(chart_), new QLineSeries(chart_)},
      log_(new QCheckBox(tr("Log scale"), this)) {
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
      hover_ = QStringLiteral("%1: sleep %2 ms, overshoot %3 \u00b5s")
                   .arg(QString::fromLatin1(ModeCaption(hiRes)))
                   .arg(point.x(), 0, 'f', 0)
                   .arg(QLocale().toString(point.y(), 'f', 1));
      // Why it was late, as the grid's cell tells it, with this locale's separator.
      const int sample = static_cast<int>(std::lround(point.x()));
      const std::optional<TFinishedRun>& shown = runs_[hiRes ? 1 : 0];
      if (shown && shown->run.probed && sample >= 0 && sample < SampleCount) {
        QString detail = QString::fromStdString(report::SampleDetailText(shown->run, sample, shown->counterFrequency));
        detail.replace(QLatin1Char('.'), QLocale().decimalPoint());
        hover_ += QLatin1Char('\n') + detail.section(QLatin1Char('\n'), 1);
      }
      QToolTip::showText(QCursor::pos(), hover_, view_);
    });
  }
  view_->setRenderHint(QPainter::Antialiasing);

  auto* save = new QPushButton(tr("Save Image..."), this);
  connect(save, &QPushButton::clicked, this, &TChartWindow::SaveImage);
  connect(log_, &QCheckBox::toggled, this, &TChartWindow::ApplyScale);
  auto* tools = new QHBoxLayout;
  tools->addWidget(log_);
  tools->addStretch(1);
  tools->addWidget(save);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(view_, 1);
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
}

void TChartWindow::ShowRun(const TFinishedRun& finished) {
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
    chart_->removeAxis(other);
    other->setParent(this);  // the chart gave it back; kept for the next switch
  }
  if (!chart_->axes(Qt::Vertical).contains(wanted)) {
    chart_->addAxis(wanted, Qt::AlignLeft);
    for (QLineSeries* series : series_) series->attachAxis(wanted);
  }
  FitAxes();
}

void TChartWindow::FitAxes() {
  double low = 0, high = 1, lowestPositive = 0;
  bool any = false;
  for (const QLineSeries* series : series_) {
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

bool TChartWindow::SavePng(const QString& path) const {
  // The chart lays itself out on posted events: a change made just now is drawn too.
  QCoreApplication::sendPostedEvents();
  return view_->grab().save(path, "PNG");
}

bool TChartWindow::SaveSvg(const QString& path) const {
  QSvgGenerator svg;
  svg.setFileName(path);
  svg.setSize(view_->size());
  svg.setViewBox(QRect(QPoint(0, 0), view_->size()));
  svg.setTitle(windowTitle());
  QCoreApplication::sendPostedEvents();
  QPainter painter;
  if (!painter.begin(&svg)) return false;
  view_->render(&painter);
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
    QMessageBox::critical(this, QStringLiteral("Napwatch"), tr("Could not save %1.").arg(path));
  }
}
