// A message box whose text is shown as it is: Qt takes text that looks like markup for rich
// text, and a message may quote a file's keys or a system's strings.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QTextDocument>
#include <QWidget>

inline void ShowPlainMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
  QMessageBox box(icon, QStringLiteral("Napwatch"), text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// A tooltip shown as the text it is. Qt has no plain format for tooltips and shows text that
// looks like markup as rich text, so such text goes out escaped, its lines kept; any other
// text is left exactly as it is.
inline QString PlainToolTip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}
