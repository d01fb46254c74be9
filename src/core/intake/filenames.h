#pragma once

// The names of a submitted file: the "filename" header as the client gives
// it (percent-encoded or plain), the form people are shown, and the name a
// file system keeps, which the name rules judge. Pure functions, any thread.

#include <QtCore/QString>

namespace tesk::core {

// The header percent-decoded and read as UTF-8.
QString decodedFileName(const QString& header);

// The one form in which results, the history, certificates, the quarantine
// and log lines show the file's name, made once at intake: an absolute path
// keeps only its last part, a relative one its folders; percent-decoded;
// every control character escaped as tesk::escapeControlCharacters() does.
QString displayFileName(const QString& header);

// The name a file system keeps of a decoded name: the last path element
// ("/" and "\" part them) that holds anything once its control characters
// are taken out, a drive letter leading the whole name and an NTFS stream
// (from the first colon on) dropped and its trailing dots and blanks cut
// off; empty when none does. "evil.exe. ", "x/evil.exe", "evil.exe/",
// "evil.exe::$DATA" and "evil.exe:x:$DATA" all keep "evil.exe". Letter case
// is kept: a name rule's expression says itself whether case counts.
QString fileSystemName(const QString& decoded);

} // namespace tesk::core
