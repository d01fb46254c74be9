#pragma once

#include "common/foundation/config/commonconfigloader.h"
#include "common/foundation/log/logger.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>
#include <typeinfo>

namespace testsupport {

// INI fixtures written into a temporary folder that lives with the object.
class IniFiles
{
public:
    QString path(const QString& name) const { return m_dir.filePath(name); }

    QString write(const QString& name, const QByteArray& content) const
    {
        const QString filePath = path(name);
        QFile file(filePath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            ADD_FAILURE() << "cannot write fixture " << filePath.toStdString();
        return filePath;
    }

    QByteArray read(const QString& name) const
    {
        QFile file(path(name));
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        return file.readAll();
    }

    // A file of a name not used before: the settings library caches files by
    // path and takes one rewritten within the same clock tick with the same
    // size for unchanged.
    QString writeNew(const QByteArray& content)
    {
        m_lastName = QStringLiteral("test-%1.conf").arg(++m_counter);
        return write(m_lastName, content);
    }

    // The name writeNew() chose last.
    const QString& lastName() const { return m_lastName; }

    QString folder() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    int m_counter = 0;
    QString m_lastName;
};

// Waits until the file holds the text or the time is up.
inline bool waitForFileText(const QString& path, const QByteArray& text, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Which exception a call is expected to throw, by its exact class.
enum class Thrown { Nothing, Config, MissingKey, InvalidValue, UnknownKey };

inline Thrown thrownKind(const tesk::Exception& e)
{
    if (typeid(e) == typeid(tesk::MissingKeyException))
        return Thrown::MissingKey;
    if (typeid(e) == typeid(tesk::InvalidValueException))
        return Thrown::InvalidValue;
    if (typeid(e) == typeid(tesk::UnknownKeyException))
        return Thrown::UnknownKey;
    if (typeid(e) == typeid(tesk::ConfigException))
        return Thrown::Config;
    ADD_FAILURE() << "unexpected exception class " << typeid(e).name();
    return Thrown::Nothing;
}

inline const char* thrownName(Thrown kind)
{
    switch (kind) {
    case Thrown::Nothing:
        return "nothing";
    case Thrown::Config:
        return "ConfigException";
    case Thrown::MissingKey:
        return "MissingKeyException";
    case Thrown::InvalidValue:
        return "InvalidValueException";
    case Thrown::UnknownKey:
        return "UnknownKeyException";
    }
    return "?";
}

inline void PrintTo(Thrown kind, std::ostream* os)
{
    *os << thrownName(kind);
}

// Runs the call and checks the exact class and text of what it throws.
template<typename Call>
void expectThrown(Call&& call, Thrown kind, const QString& message)
{
    try {
        call();
        EXPECT_EQ(kind, Thrown::Nothing) << "expected " << thrownName(kind) << ": " << message.toStdString();
    } catch (const tesk::Exception& e) {
        const Thrown actual = thrownKind(e);
        EXPECT_EQ(actual, kind) << "got " << thrownName(actual) << ": " << e.message().toStdString();
        EXPECT_EQ(e.message(), message);
    }
}

// The common keys under a product name of the tests' own.
class TestConfigLoader : public tesk::config::CommonConfigLoader
{
public:
    using CommonConfigLoader::CommonConfigLoader;
    QString productName() const override { return QStringLiteral("testproduct"); }
};

// A logger of its own per test, and loaders made by create() on fixture files.
template<typename Loader>
class LoaderTest : public testing::Test
{
protected:
    void SetUp() override { Log::Logger::init(); }
    // A fresh logger for whatever runs next in this process.
    void TearDown() override
    {
        Log::Logger::destroy();
        Log::Logger::init();
    }

    std::unique_ptr<Loader> load(const QByteArray& content)
    {
        return tesk::config::ConfigLoader::create<Loader>(files.writeNew(content));
    }

    IniFiles files;
};

} // namespace testsupport
