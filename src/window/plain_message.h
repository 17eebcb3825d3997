// A message box whose text is shown as it is: Qt takes text that looks like markup for rich
// text, and a message may quote a file's keys or a system's strings.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QWidget>

inline void ShowPlainMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
  QMessageBox box(icon, QStringLiteral("Napwatch"), text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}
