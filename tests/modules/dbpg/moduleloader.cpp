/*
 * Loads the module's shared library, resolves its C entry points and wraps each in a call that
 * takes and returns Qt maps. The wrappers that produce an answer pass an output pointer to the
 * module and hand it to take(), which copies the map and gives the original back to be freed.
 * load() must succeed before any wrapper except teardown() is used.
 */
#include "moduleloader.h"

#include <gtest/gtest.h>

bool ModuleLoader::load()
{
    // The directory macro must expand to a plain string literal, since it is joined to the file
    // name at compile time.
    m_library.setFileName(QStringLiteral(QUILLON_MODULE_DIR "/libyvodbpg.so"));
    if (!m_library.load()) {
        m_error = m_library.errorString();
        return false;
    }
    // The casts are unchecked: a type that does not match the exported function still compiles and
    // fails only when called.
    m_setup = reinterpret_cast<yvo_setup_fn>(m_library.resolve("yvo_setup"));
    m_invoke = reinterpret_cast<yvo_invoke_fn>(m_library.resolve("yvo_invoke"));
    m_book = reinterpret_cast<yvo_book_fn>(m_library.resolve("yvo_book"));
    m_unbook = reinterpret_cast<yvo_unbook_fn>(m_library.resolve("yvo_unbook"));
    m_free = reinterpret_cast<yvo_free_fn>(m_library.resolve("yvo_free"));
    m_teardown = reinterpret_cast<yvo_teardown_fn>(m_library.resolve("yvo_teardown"));
    // All six are required, even by tests that never book an event, so an incomplete library is
    // reported here and not as a call through a null pointer.
    if (!m_setup || !m_invoke || !m_book || !m_unbook || !m_free || !m_teardown) {
        m_error = QStringLiteral("an entry point is missing from ") + m_library.fileName();
        return false;
    }
    return true;
}

// Takes the address of the caller's pointer because yvo_free is expected to reset it to null as
// well as release the map.
QVariantMap ModuleLoader::take(QVariantMap** output)
{
    EXPECT_NE(*output, nullptr) << "the module announced no answer";
    // The copy must come before the free. A null output is recorded as a failure but yields an
    // empty map, so the test can continue.
    QVariantMap answer = *output ? **output : QVariantMap();
    m_free(output);
    EXPECT_EQ(*output, nullptr) << "yvo_free left the pointer set";
    return answer;
}

QVariantMap ModuleLoader::setup(const QVariantMap& settings)
{
    // The entry point takes a non-const map, so it gets a copy and callers can reuse their
    // settings for a second setup.
    QVariantMap copy = settings;
    QVariantMap* output = nullptr;
    const qint16 code = m_setup(&copy, &output);
    QVariantMap answer = take(&output);
    EXPECT_EQ(code, ModuleLoader::code(answer)) << "the returned code differs from the answer's \"rc\"";
    return answer;
}

QVariantMap ModuleLoader::invoke(const QVariantMap& message)
{
    QVariantMap* output = nullptr;
    m_invoke(&message, &output);
    return take(&output);
}

// Arguments are passed on unchecked, which lets tests send a wrong type or a null value on
// purpose.
QVariantMap ModuleLoader::command(const QString& name, const QVariant& arguments, bool lowPriority)
{
    return invoke({{QStringLiteral("module"), QStringLiteral("dbpg")},
                   {QStringLiteral("mid"), tesk::dbpg::CommandMid},
                   {QStringLiteral("input"),
                    QVariantMap{{QStringLiteral("command"), name},
                                {QStringLiteral("arguments"), arguments},
                                {QStringLiteral("low_priority"), lowPriority}}}});
}

QVariantMap ModuleLoader::book(const QVariantMap& message, yvo_callback callback, void* context)
{
    QVariantMap* output = nullptr;
    m_book(&message, callback, context, &output);
    return take(&output);
}

// No context is passed here, unlike in book(): the message and the callback alone identify the
// booking.
QVariantMap ModuleLoader::unbook(const QVariantMap& message, yvo_callback callback)
{
    QVariantMap* output = nullptr;
    m_unbook(&message, callback, &output);
    return take(&output);
}

QVariantMap ModuleLoader::book(const QString& event, yvo_callback callback, void* context)
{
    return book(eventMessage(event), callback, context);
}

QVariantMap ModuleLoader::unbook(const QString& event, yvo_callback callback)
{
    return unbook(eventMessage(event), callback);
}

void ModuleLoader::teardown()
{
    // The pointer is null when the library was not loaded, and the fixture calls this even after a
    // failed load.
    if (m_teardown)
        m_teardown();
}

QVariantMap ModuleLoader::eventMessage(const QString& event)
{
    return {{QStringLiteral("module"), QStringLiteral("dbpg")},
            {QStringLiteral("mid"), tesk::dbpg::EventMid},
            {QStringLiteral("input"), QVariantMap{{QStringLiteral("event"), event}}}};
}

// A missing or mistyped level converts to an empty map or list, so an answer without output looks
// the same as one with no rows. Callers that care check the code first.
QVariantList ModuleLoader::results(const QVariantMap& answer)
{
    return answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("results")).toList();
}
