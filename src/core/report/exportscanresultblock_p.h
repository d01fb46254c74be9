#pragma once

#include <QtCore/QString>
#include <QtCore/QVariantMap>

// What the slices of ExportScanResultBlock share beside the class.
namespace tesk::core::scanreport {

// The instant (ms since the epoch) in the server's local time as
// "yyyy-MM-dd hh:mm:ss " followed by the system time zone's offset name at
// that instant ("UTC+02:00"). Any thread.
QString timestampToLocalTime(qint64 msecs);
// Whether a section's settings switch the whole section off ("visible"
// false or 0); every builder asks first.
bool sectionHidden(const QVariantMap& settings);

} // namespace tesk::core::scanreport
