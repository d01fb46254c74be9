#pragma once

#include "common/extension/messagekeys.h"

#include <QtCore/QString>
#include <QtCore/QtGlobal>

// What the core and the network-storage module exchange: message ids,
// result codes, the keys of settings, inputs and answers, and the request
// and response header names of the storage's routes. Both sides include
// this header; nothing else spells them.
//
// A request is opened by a booking (OpenRequest) whose callback then gets
// every answer of that stream in order: the acknowledgement, one answer per
// accepted body piece, the head and the body pieces. Once the last answer
// of a stream has been given, the end-of-stream booking's callbacks are
// called once with that stream's booking context.
namespace tesk::nsh2 {

// The module's name, as messages address it ("module").
inline QString moduleName() { return QStringLiteral("nsh2"); }

// File ids are 64 lower-case hexadecimal characters chosen by the module.
constexpr int FileIdLength = 64;

// Body pieces of a response are at most this long.
constexpr qint64 MaxPieceSize = 1024 * 1024;
// A response sends at most this many body pieces that the reader has not
// taken (mid::TakeResponsePiece): a slow reader holds a few pieces, never
// the whole file.
constexpr int ResponseWindow = 2;

} // namespace tesk::nsh2

// Message ids ("mid"): bookings, calls and the kinds of answers.
namespace tesk::nsh2::mid {

// Booking: "url" (text), "method" (text), "headers" (map). The callback's
// first answer is the acknowledgement with this mid and "output"
// {"stream_id", "connection_index"}.
constexpr int OpenRequest = 1010;
// Booking of the end-of-stream event (empty input); its callbacks get a map
// {"stream_id", "connection_index"} and the context of the stream's booking.
constexpr int EndOfStream = 1011;
// Call: "connection_index", "stream_id", "chunk" (byte array). Once written,
// the piece is answered on the stream's callback with this mid and rc 0.
constexpr int SendBodyPiece = 1012;
// Call: "connection_index", "stream_id", "cancel" (bool). False ends the
// request body, true ends the stream (a download reads no more) and removes
// a partial upload.
constexpr int EndRequest = 1013;
// Call: "connection_index", "stream_id". The reader has taken one body
// piece of the response: the module may send one more.
constexpr int TakeResponsePiece = 1014;
// Answers on a stream's callback.
// "output" {"http_code", "headers"}.
constexpr int ResponseHead = 2000;
// "output" {"chunk"}; rc MorePieces while more follow, Ok on the last.
constexpr int ResponsePiece = 2001;

} // namespace tesk::nsh2::mid

// Result codes ("rc"). Zero is success; every failure is negative and
// "error" says what failed.
namespace tesk::nsh2::rc {

constexpr qint16 Ok = 0;
// A response piece that more pieces follow.
constexpr qint16 MorePieces = 1;
// A file operation failed, or the stream was ended by the module (idle, or
// the module being torn down).
constexpr qint16 Failed = -1;
// An input is missing or of the wrong type; "error" names its key.
constexpr qint16 InvalidInput = -2;
constexpr qint16 UnknownMethod = -3;
// The module is not set up, or its set-up is being torn down.
constexpr qint16 NotRunning = -4;
// A set-up map the module cannot use; "error" names the setting.
constexpr qint16 InvalidSetting = -5;
// A call for a stream that is not open (ended, or never opened).
constexpr qint16 UnknownStream = -6;

} // namespace tesk::nsh2::rc

// Keys of messages, inputs and answers.
namespace tesk::nsh2::key {

using tesk::Extension::key::error;
using tesk::Extension::key::input;
using tesk::Extension::key::mid;
using tesk::Extension::key::module;
using tesk::Extension::key::output;
using tesk::Extension::key::rc;

inline QString url() { return QStringLiteral("url"); }
inline QString method() { return QStringLiteral("method"); }
inline QString headers() { return QStringLiteral("headers"); }
inline QString streamId() { return QStringLiteral("stream_id"); }
inline QString connectionIndex() { return QStringLiteral("connection_index"); }
inline QString chunk() { return QStringLiteral("chunk"); }
inline QString cancel() { return QStringLiteral("cancel"); }
inline QString httpCode() { return QStringLiteral("http_code"); }

} // namespace tesk::nsh2::key

// Header names of the routes, in requests and responses.
namespace tesk::nsh2::header {

inline QString fileProcessType() { return QStringLiteral("file_process_type"); }
inline QString contentLength() { return QStringLiteral("content-length"); }
inline QString contentType() { return QStringLiteral("content-type"); }
inline QString skipHashesCalculation() { return QStringLiteral("skip_hashes_calculation"); }
inline QString fileId() { return QStringLiteral("file_id"); }
inline QString fileSize() { return QStringLiteral("file_size"); }

} // namespace tesk::nsh2::header

// Values of "file_process_type" the module tells apart: QUARANTINE reads the
// quarantine area, the others the stored files.
namespace tesk::nsh2::processType {

inline QString origin() { return QStringLiteral("ORIGIN"); }
inline QString dlp() { return QStringLiteral("DLP"); }
inline QString cdr() { return QStringLiteral("CDR"); }
inline QString process() { return QStringLiteral("PROCESS"); }
inline QString quarantine() { return QStringLiteral("QUARANTINE"); }

} // namespace tesk::nsh2::processType

// Routes and the one content type of a download.
namespace tesk::nsh2::route {

inline QString file() { return QStringLiteral("/file"); }
// Followed by a file id.
inline QString fileOf() { return QStringLiteral("/file/"); }
inline QString quarantineOf() { return QStringLiteral("/quarantine/"); }
inline QString octetStream() { return QStringLiteral("application/octet-stream"); }

} // namespace tesk::nsh2::route

// Keys of the module's set-up map (the core's "nas" settings).
namespace tesk::nsh2::setting {

// The absolute path of the shared folder's root.
inline QString host() { return QStringLiteral("host"); }
// Not used by this module.
inline QString port() { return QStringLiteral("port"); }
// The number of the module's worker threads; 4 when absent.
inline QString workerCount() { return QStringLiteral("worker_count"); }
constexpr int DefaultWorkerCount = 4;

} // namespace tesk::nsh2::setting
