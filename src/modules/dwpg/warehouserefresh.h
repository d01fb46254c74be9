#pragma once

#include <QtCore/QString>

#include <atomic>

namespace tesk::dbpg {
class PgConnection;
}

namespace tesk::dwpg {

// Folds the finished scan rows of every registered instance whose request id
// is above that instance's warehouse.control_refresh.last_request_id into the
// hourly aggregates and moves last_request_id on, in passes of at most
// rowsPerPass rows, each one transaction under an advisory lock, so that
// concurrent refreshes in any number of processes count every row once.
// last_request_id stops before the first unfinished row that is younger
// than a day, so a row is counted with its final verdict; an older one is
// taken as it is. Stops before the next pass once stop is set. Blocking;
// the caller holds the connection alone. False with the server's message in
// error; what earlier passes folded stays.
bool refreshWarehouse(dbpg::PgConnection& connection, QString* error, const std::atomic<bool>* stop = nullptr,
                      int rowsPerPass = 5000);

} // namespace tesk::dwpg
