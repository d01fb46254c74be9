#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

namespace tesk::core {
class CoreNetWorkedStorage;
class CoreNetworkedStorageRequest;
} // namespace tesk::core

// The storage server's file interface on top of the network-storage client:
// uploads and downloads as streams, the existence check, and the test that
// tells a stored file id from a local path.
//
// The operations run on the calling thread and block it up to 150 s per
// wait; any thread may run them, each exchange driven by one thread at a
// time. The request object is the caller's, held between the calls of one
// upload or download; after a throw the caller still holds it and decides
// whether to drop it. Upload and download failures throw tesk::Exception
// (code 0), the refused opening and the missing acknowledgement after a
// WARNING; the existence check answers false instead. A wait that ran out
// has cancelled its request, and its "wait timeout" is in the thrown text
// or the logged error. Exceptions of the extension manager pass through.
namespace tesk::core::nas {

// What a request names in "file_process_type"; any other value is sent as
// "UNKNOWN", which the storage refuses.
enum class NASProcessFileType : quint8 {
    ORIGIN = 0,
    DLP = 1,
    CDR = 2,
    PROCESS = 3,
    QUARANTINE = 4,
};

// The error text of a store operation that needs network storage in a core
// that has no client of it.
inline const QString NO_CLIENT_TEXT = QStringLiteral("No network-storage client is loaded");

// Whether a stored path is a network-storage file id: exactly 64 lower-case
// hexadecimal digits; any other text is a local path. Pure; any thread.
bool isNasFile(const QString& path);

// Opens the upload of a whole file of `size` bytes (POST "/file"). fileId and
// dataId name the upload for its caller only: the storage chooses the id.
void initializePostNasRequest(CoreNetWorkedStorage* client, NASProcessFileType kind, const QString& fileId,
                              const QString& dataId, unsigned long long size, const QString& contentType,
                              std::shared_ptr<CoreNetworkedStorageRequest>& request);
// Sends the next piece of the file, in order.
void writeFileUsingNasStorage(const std::shared_ptr<CoreNetworkedStorageRequest>& request, const QByteArray& piece);
// Ends the upload; storedFileId receives the storage's id (empty when it
// named none). A status other than 200 throws.
void finalizeFileUsingNasStorage(const std::shared_ptr<CoreNetworkedStorageRequest>& request, QString& storedFileId);

// Opens the download of a stored file (GET "/file/<id>") and waits for its
// head; a status other than 200 throws before any body is read. contentType
// receives the head's, "application/octet-stream" without one.
void initializeGetNasRequest(CoreNetWorkedStorage* client, NASProcessFileType kind, const QString& fileId,
                             QString& contentType, std::shared_ptr<CoreNetworkedStorageRequest>& request);
// The next piece of the body (piece passed empty) and whether it was the
// last; false with the error on a time-out or a storage error.
bool getNASChunk(const std::shared_ptr<CoreNetworkedStorageRequest>& request, QByteArray& piece, bool& last,
                 QString& error);

// Whether the stored file exists (HEAD "/file/<id>"); size receives its
// length, 0 when the storage gave none, and stays as it was on false. Only
// failures of the exchange are logged; a status other than 200 is not.
bool isFileExistOnNas(CoreNetWorkedStorage* client, NASProcessFileType kind, const QString& fileId,
                      unsigned long long& size);

// Deletes the stored file (DELETE "/file/<id>"; kind QUARANTINE names the
// storage's quarantine area). True on status 200; otherwise false with the
// status (0 when none came) and the exchange's error. Logs nothing.
bool deleteFileOnNas(CoreNetWorkedStorage* client, NASProcessFileType kind, const QString& fileId, int& status,
                     QString& error);

} // namespace tesk::core::nas
