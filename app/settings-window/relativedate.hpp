#pragma once
// A date said relative to now in short English ("5 min. ago", "2 hr. ago", "in 3 days"),
// the way the Updates box writes its last check.
#include <QDateTime>
#include <QString>

QString relativeDateText(const QDateTime& date, const QDateTime& now = QDateTime::currentDateTimeUtc());
