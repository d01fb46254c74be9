#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

// The exchange of our cloud engine with its analysis service, and the
// members of the engine's settings in its package's "engine.json". The
// engine and the tests' stand-in service include this; nothing else spells
// them.
namespace tesk::ekm::cloudprotocol {

// The package kind of the cloud engine ("kind" of "engine.json").
inline QString kind() { return QStringLiteral("cloud"); }

// Settings beside "kind": the service's HTTPS address, the API key and an
// optional PEM file of certificate authorities trusted beside the system's.
inline QString addressKey() { return QStringLiteral("address"); }
inline QString apiKeyKey() { return QStringLiteral("api_key"); }
inline QString caFileKey() { return QStringLiteral("ca_file"); }

// Every request carries the API key in this header.
inline QByteArray apiKeyHeader() { return QByteArrayLiteral("apikey"); }
// Submit: POST of the file's bytes to the address followed by this path.
inline QString submitPath() { return QStringLiteral("/file"); }
// Status: GET of the submit path followed by "/" and the service's data id.
inline QString statusPath(const QString& encodedId) { return submitPath() + u'/' + encodedId; }

} // namespace tesk::ekm::cloudprotocol
