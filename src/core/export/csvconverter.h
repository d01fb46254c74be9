#pragma once

#include "core/scandb/scanrequest.h"
#include "core/scandb/scanresult.h"
#include "rest/user.h"

#include <QtCore/QChar>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

namespace tesk::core {

// Renders the scan history as CSV: a header line, then one line per
// request, every cell quoted, "," between cells, a line feed after each
// line. Pure text work: no input or output, no database; keeps nothing
// between calls and reports nothing. Cells that carry text from a scanned
// file or a client get a tab before a leading "=", "+", "-" or "@", so a
// spreadsheet never reads them as formulas; double quotes inside a cell
// become apostrophes. One export's thread at a time.
class CsvConverter
{
public:
    // With withInstanceName the column "Instance name" is written last.
    explicit CsvConverter(bool withInstanceName);

    QString createHeader() const;
    // The request's line; results are that request's engine results (only
    // their engine names and threat texts are read), users the users by id.
    QString fromScanRequest(const ScanRequest& request, const QList<ScanResult>& results,
                            const QMap<quint64, rest::User>& users) const;

private:
    QChar separator;
    bool withInstanceName;
};

} // namespace tesk::core
