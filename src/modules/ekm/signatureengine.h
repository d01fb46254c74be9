#pragma once

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <memory>

struct cl_engine;

namespace tesk::ekm {

class EventChannel;

// The built-in signature engine (engine type 1) on libclamav. Its signature
// set is the module's own (body signatures and a SHA-256 list), written at
// set-up into "<engine_root_path>/sigav_1_linux" and loaded from there once;
// the compiled engine is then only read, by any number of threads at once.
// libclamav's messages go to the log channel of the latest engine loaded.
class SignatureEngine
{
public:
    static QString engineId();

    // Writes the set, loads and compiles it, with libclamav's temporary files
    // under workingDirectory. Throws StoreError with the reason.
    static std::unique_ptr<SignatureEngine> load(const QString& engineRootPath, const QString& workingDirectory,
                                                 EventChannel& channel);
    ~SignatureEngine();
    SignatureEngine(const SignatureEngine&) = delete;
    SignatureEngine& operator=(const SignatureEngine&) = delete;

    // The status map: engine type, name, libclamav's version, the set's
    // version, date and signature count, interface version, active.
    QVariantMap statusMap() const;
    quint32 signatureCount() const { return m_signatureCount; }

    // The scan answer for the open regular file: "duration", "scan_result"
    // (0 clean, 1 infected, 3 failed), "description" (the threat name, or the
    // error text) and "engine_properties". Any thread.
    QVariantMap scan(int fd) const;

private:
    SignatureEngine(cl_engine* engine, EventChannel& channel);

    cl_engine* const m_engine;
    EventChannel& m_channel;
    QString m_setVersion;
    quint64 m_definitionTime = 0;
    quint32 m_signatureCount = 0;
};

} // namespace tesk::ekm
