#pragma once

// What the two processed-file download blocks share: the caller's access to
// the scan request and the chunked reads of a stored output, local or on
// network storage.

#include "core/results/abstractdownloadfileblock.h"
#include "core/storage/storedoutputstore.h"
#include "rest/right.h"

#include <QtCore/QString>

namespace tesk::core {

class ScanDb;

// The variable the blocks leave for their definition: false when the caller
// is refused, true once the whole file went out.
inline const QString DOWNLOAD_PERMISSION_VARIABLE = QStringLiteral("permission");
inline const QString DOWNLOAD_DATA_ID_OPTION = QStringLiteral("data_id");

// Whether the caller (id 0: anonymous) may download an output of the
// owner's request (0: submitted anonymously): its own (nobody's when
// anonymous itself) with the "download" right in any form, another's only
// with the "download" operation "anyone" (letter case counts). Pure.
bool callerMayDownload(quint32 owner, quint64 callerId, const rest::Rights& rights);

// The scan request a download names, as far as the blocks need it.
struct DownloadRequest
{
    quint64 requestId = 0;
    qint16 instanceId = 0;
};

enum class DownloadAccess {
    // No request has the data id: the not-found reply went out.
    NoRequest,
    // The caller may not have it: "permission" is false, nothing went out.
    Refused,
    Allowed,
    // No scan database to ask: the read-error reply went out.
    Failed,
};

// Looks the data id up in the scan database (null: none registered) and
// checks the caller of the block's request (the session cookie, else the
// API key; no token needed). Throws what sending a reply throws.
DownloadAccess checkDownloadAccess(AbstractDownloadFileBlock& block, ScanDb* scanDb, const QString& dataId,
                                   DownloadRequest& request);

// The log lines and texts of one reader (category "core.workflow").
struct DownloadReaderLog
{
    quint64 readFailedId;
    const char* readFailed;
    quint64 abortedId;
    const char* aborted;
    // Whether the WARNING line also names the data id.
    bool abortedWithDataId;
    quint64 doneId;
    const char* done;
    // The name under which the DEBUG line carries the data id.
    const char* doneDataId;
    // Why the read ended, as the WARNING line gives it.
    const char* abortText;
};

// Reads the stored output of the request through the store in parts of at
// most 1 MiB for the owner key "<ownerPrefix>_<data id>_<workflow id>" and
// sends each as one piece with the whole size: the name percent-encoded
// from UTF-8, the media type that the stored file's name and content give.
// True once the last piece went out. A read failure logs the ERROR line
// and ends as AbstractDownloadFileBlock::_endFailedDownload(); a failed
// send (any tesk::Exception out of it) logs the WARNING line; either way the store's read is
// aborted and nothing more is sent. Run's thread.
template<typename Private>
bool sendLocalOutput(AbstractDownloadFileBlock& block, StoredOutputStore<Private>& store,
                     typename Private::RequestId requestId, qint16 instanceId, const QString& dataId,
                     const QString& ownerPrefix, const QString& fileName, const QString& path, quint64 size,
                     const DownloadReaderLog& log);

// Reads the record's output from network storage (the record's path must
// be a network-storage id) as network storage delivers it and sends each
// part with the record's size, the name as above and the storage's content
// type. True once the last piece went out. A read failure and a failed send
// end as for sendLocalOutput(); the request is dropped on every path. A
// download that cannot be opened throws the store's tesk::Exception before
// anything is sent. Run's thread.
template<typename Private>
bool sendNasOutput(AbstractDownloadFileBlock& block, StoredOutputStore<Private>& store,
                   const typename Private::RecordType& file, const QString& dataId, const DownloadReaderLog& log);

} // namespace tesk::core
