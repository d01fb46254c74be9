/*
 * Prepares the two ways a local account gets a new password: a mailed link carrying a one-time
 * token, or a temporary password set by an administrator. Both blocks read their options, look up
 * the user manager and the user store, check the account, write the change through
 * UserFeature::modify() and only then put a message map into the context. The helpers in
 * passwordreset build that map and the HTML bodies for both. Order matters: a message appears only
 * after the store has accepted the token or password it carries, so a later mail step must cope
 * with its absence.
 */
#include "core/dbadmin/passwordresetblocks.h"

#include "core/logcategory.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/hashutils.h"
#include "common/foundation/util/identifiers.h"
#include "rest/configdb.h"
#include "rest/entitykeys.h"
#include "users/userfeature.h"
#include "users/usermanager.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/logcategory.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>

namespace tesk::core {

namespace passwordreset {

const QString USER_INFO_OPTION = QStringLiteral("user_info");
const QString OUTPUT_EMAIL_DATA_OPTION = QStringLiteral("output_email_data");
const QString EMAIL_CONFIG_OPTION = QStringLiteral("email_config");
const QString RESETTING_USER_NAME_OPTION = QStringLiteral("resetting_user_name");
const QString USER_ID_OPTION = QStringLiteral("user_id");
const QString MODIFICATION_OPTION = QStringLiteral("modification");
const QString NEW_PASSWORD = QStringLiteral("new_password");

// Shared by missing input and an unknown account, so only the text in "err_desc" tells these cases
// apart.
constexpr int INVALID_INPUT_CODE = 2000006;
constexpr int NON_LOCAL_USER_CODE = 2000007;
// A reset token lasts 24 hours, a temporary password 72.
constexpr qint64 RESET_TOKEN_VALIDITY_MS = 86400000;
constexpr qint64 TEMPORARY_PASSWORD_VALIDITY_MS = 259200000;
// The "LOCAL/" that names of local accounts begin with.
constexpr int LOCAL_PREFIX_LENGTH = 6;

const QString EMAIL_SUBJECT = QStringLiteral("Corvane Core Password Reset");

using workflow::BlockOption;

// A map taken only from a context variable; sensitive ones are logged masked.
void declareReferencedMap(workflow::BaseWorkflowBlock& block, const QString& name, bool sensitive)
{
    block.addBlockOption(name, BlockOption::Required,
                         sensitive ? BlockOption::Reference | BlockOption::Sensitive : BlockOption::Reference,
                         BlockOption::Map);
}

// Called by both constructors, so the two blocks take the mail options under the same names and
// rules.
void declareEmailOptions(workflow::BaseWorkflowBlock& block)
{
    workflow::declareVariableName(block, OUTPUT_EMAIL_DATA_OPTION);
    declareReferencedMap(block, EMAIL_CONFIG_OPTION, true);
}

// Writes to fixed variable names, not to one an option gives, so a later failure in the same
// context replaces an earlier one.
void setInvalidInput(workflow::WorkflowContext& context, int code, const QString& description)
{
    context.insert(QStringLiteral("err_code"), code);
    context.insert(QStringLiteral("err_desc"), description);
}

// The message map the send-mail block takes.
QVariantMap emailMessage(const QVariantMap& emailConfig, const rest::User& user, const QString& body)
{
    // The recipient comes from the stored account and not from the submitted data; "email_config"
    // supplies the sender only.
    return {{QStringLiteral("email_from"), emailConfig.value(QStringLiteral("email")).toString()},
            {QStringLiteral("subject"), EMAIL_SUBJECT},
            {QStringLiteral("name"), QString()},
            {QStringLiteral("to"), user.settings.value(rest::entitykey::EMAIL).toString()},
            {QStringLiteral("message"), body},
            {QStringLiteral("name_from"), QString()}};
}

rest::UserFeature* userFeatureOf(rest::ConfigDb& store)
{
    // The cast gives null both for a missing feature and for one of another type, so callers need
    // a single null check.
    return qobject_cast<rest::UserFeature*>(store.selectConfigFeature(rest::USER));
}

// Each arg() applies to its own fragment before the pieces are joined, so a "%1" inside an account
// name is not replaced by the link. The account name appears in full here, with its directory
// part.
QString forgotPasswordBody(const QString& accountName, const QString& link)
{
    return QStringLiteral("Hi, <br>")
        + QStringLiteral("You're receiving this email because you requested a password reset for your Corvane "
                         "Core's user account: <b>%1</b> <br>")
              .arg(accountName.toHtmlEscaped())
        + QStringLiteral("If you did not request this change, you can safely ignore this email, your password will "
                         "not be changed.<br><br>")
        + QStringLiteral("To choose a new password and complete your request, please follow the link below:<br>")
        + QStringLiteral("%1 <br>").arg(link)
        + QStringLiteral("If it is not clickable, please copy and paste the URL into your browser's address "
                         "bar.<br><br> ")
        + QStringLiteral("For any questions or concerns, please contact your Corvane Core's local administrator. <br>")
        + QStringLiteral("The Corvane Core Team.");
}

// Cuts the first six characters off the name without looking at them: "LOCAL/anna" is shown as
// "anna". That holds only for local accounts, so the caller has to turn others away first. Each
// value is escaped after cutting, since escaping first would shift the characters.
QString resetPasswordBody(const QString& accountName, const QString& temporaryPassword)
{
    return QStringLiteral("Hi, <br>")
        + QStringLiteral("You're receiving this email because your administrator just reset password on your "
                         "Corvane Core's user account: <b>%1</b>.<br><br>")
              .arg(accountName.mid(LOCAL_PREFIX_LENGTH).toHtmlEscaped())
        + QStringLiteral("Here is your temporary password: <b>%1</b><br><br>").arg(temporaryPassword.toHtmlEscaped())
        + QStringLiteral("At the first time you log in back with this temporary password under your account, you "
                         "will be asked to change this password for security reasons.<br><br>")
        + QStringLiteral("For any questions or concerns, please contact your Corvane Core's local administrator.<br>")
        + QStringLiteral("The Corvane Core Team.");
}

} // namespace passwordreset

HandleForgotPasswordBlock::HandleForgotPasswordBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace passwordreset;
    declareReferencedMap(*this, USER_INFO_OPTION, false);
    declareEmailOptions(*this);
}

QString HandleForgotPasswordBlock::generateResetPasswordToken()
{
    return generateDataId();
}

bool HandleForgotPasswordBlock::run()
{
    using namespace passwordreset;
    const QVariantMap userInfo = getBlockOptionValue(USER_INFO_OPTION).toMap();
    const QString userName = userInfo.value(QStringLiteral("username")).toString();
    const QString domain = userInfo.value(QStringLiteral("domain")).toString();
    const QString output = getBlockOptionValue(OUTPUT_EMAIL_DATA_OPTION).toString();
    const QVariantMap emailConfig = getBlockOptionValue(EMAIL_CONFIG_OPTION).toMap();

    // An absent "username" reads as an empty string too, so this one test covers both cases; the
    // same goes for "domain" below.
    if (userName.isEmpty()) {
        TESK_LOG(Log::WARNING, 4663, workflowLogCategory(), QStringLiteral("Missing username"));
        setInvalidInput(m_context, INVALID_INPUT_CODE, QStringLiteral("Invalid input: Missing username"));
        return false;
    }
    if (domain.isEmpty()) {
        TESK_LOG(Log::WARNING, 4664, workflowLogCategory(), QStringLiteral("Missing domain"));
        setInvalidInput(m_context, INVALID_INPUT_CODE, QStringLiteral("Invalid input: Missing domain"));
        return false;
    }
    auto* manager = requiredService<rest::UserManager>(blockName());
    auto* store = requiredService<rest::ConfigDb>(blockName());
    rest::UserFeature* users = store ? userFeatureOf(*store) : nullptr;
    // Covers a missing manager, a missing store and a store without the user feature. No
    // "err_code" is set for these, as they are not the requester's mistake.
    if (!manager || !users)
        return false;

    // An unknown name, or one whose password another server keeps, answers
    // as a known one does, without a message, so the answer does not tell
    // names apart; nobody's sessions end before the reset itself completes.
    const rest::User user = manager->validateUsername(userName);
    // Id 0 means that no account was found. Both cases share one log line, which leaves out the
    // submitted name, and the result is success with the output variable untouched.
    if (user.id() == 0 || user.directoryType != rest::UserDirectoryType::Local) {
        TESK_LOG(Log::INFO, 0, workflowLogCategory(),
                 QStringLiteral("Password reset asked for an account without a local password"));
        return true;
    }

    // The clear token goes into the link only, while the store receives its digest; a token that
    // comes back therefore has to be hashed the same way before it is compared.
    const QString token = generateResetPasswordToken();
    // The expiry is an absolute time in milliseconds since the epoch: a token made at
    // 1700000000000 runs out at 1700086400000. Token and expiry go into one modify() call, so a
    // new token is not left with the expiry of an earlier one.
    const QVariantMap changes{
        {rest::entitykey::RESET_PASSWORD_TOKEN, hashString(token, QCryptographicHash::Md5)},
        {rest::entitykey::RESET_PASSWORD_TOKEN_EXPIRY_DATE,
         QDateTime::currentMSecsSinceEpoch() + RESET_TOKEN_VALIDITY_MS}};
    QString error;
    // The account's own name is passed as the one making the change, since no administrator takes
    // part. Returning here keeps a link whose token was not stored out of the mail.
    if (!users->modify(rest::USER, user.id(), changes, error, user.name)) {
        TESK_LOG(Log::WARNING, 4666, workflowLogCategory(), QStringLiteral("Can not modify user"));
        return false;
    }

    // The three values are filled in by one arg() call, so a "%2" inside the domain stays as it
    // is; chained calls would replace it. For id 42 the part after the domain reads
    // "/#/rspw?u=42&t=" and then the token.
    const QString link = QStringLiteral("%1/#/rspw?u=%2&t=%3").arg(domain, QString::number(user.id()), token);
    m_context.insert(output, emailMessage(emailConfig, user, forgotPasswordBody(user.name, link)));
    return true;
}

ResetPasswordBlock::ResetPasswordBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace passwordreset;
    addBlockOption(RESETTING_USER_NAME_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(USER_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // Marked sensitive because the map carries the temporary password, which would otherwise be
    // logged in clear.
    declareReferencedMap(*this, MODIFICATION_OPTION, true);
    declareEmailOptions(*this);
}

bool ResetPasswordBlock::run()
{
    using namespace passwordreset;
    const QString resettingUser = getBlockOptionValue(RESETTING_USER_NAME_OPTION).toString();
    const QString userId = getBlockOptionValue(USER_ID_OPTION).toString();
    const QVariantMap modification = getBlockOptionValue(MODIFICATION_OPTION).toMap();
    const QString output = getBlockOptionValue(OUTPUT_EMAIL_DATA_OPTION).toString();
    const QVariantMap emailConfig = getBlockOptionValue(EMAIL_CONFIG_OPTION).toMap();
    auto* manager = requiredService<rest::UserManager>(blockName());
    auto* store = requiredService<rest::ConfigDb>(blockName());
    rest::UserFeature* users = store ? userFeatureOf(*store) : nullptr;
    if (!manager || !users)
        return false;

    // Text that is not a decimal number is no account.
    const rest::User user = users->getUserById(userId.toULongLong(nullptr, 10));
    // The conversion yields 0 for text such as "abc", so malformed and unknown ids get the same
    // answer.
    if (user.id() == 0) {
        setInvalidInput(m_context, INVALID_INPUT_CODE, QStringLiteral("User not found"));
        return false;
    }
    // Has to come before any change: a non-local account keeps its password elsewhere, and
    // resetPasswordBody() counts on the "LOCAL/" prefix.
    if (user.directoryType != rest::UserDirectoryType::Local) {
        setInvalidInput(m_context, NON_LOCAL_USER_CODE, QStringLiteral("Non-local user password reset is not supported"));
        return false;
    }

    // Not examined here; the verdict on the password comes from modify(), with the reason in
    // storeError.
    const QVariant temporaryPassword = modification.value(NEW_PASSWORD);
    // Taken once, so that the change time and the expiry lie exactly 72 hours apart: 1700000000000
    // gives 1700259200000.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QVariantMap changes{{rest::entitykey::PASSWORD, temporaryPassword},
                              {rest::entitykey::LAST_PASSWORD_CHANGE_TIMESTAMP, now},
                              {rest::entitykey::PASSWORD_EXPIRY_DATE, now + TEMPORARY_PASSWORD_VALIDITY_MS}};
    QString storeError;
    // The result is only kept at this point; returning on a refusal here would leave the account's
    // sessions open.
    const bool stored = users->modify(rest::USER, user.id(), changes, storeError, resettingUser);

    // The sessions end whatever the store answered.
    QString sessionError;
    manager->removeSessionsByUser(user.id(), sessionError);
    // A failure to end the sessions is logged but does not change the block's result, which
    // depends on the store alone.
    if (!sessionError.isEmpty())
        TESK_LOG(Log::WARNING, 4589, workflow::logCategory(), QStringLiteral("Cannot clear session id"));

    // Adds the workflow's id and the block's name to both outcome lines, so a success and a
    // failure can be traced to their run in the same way.
    const auto logOutcome = [this](Log::Level level, int id, const QString& message) {
        TESK_LOG(level, id, workflow::logCategory(), message,
                 Log::createLogParameter(QStringLiteral("workflow"), workflowId()),
                 Log::createLogParameter(QStringLiteral("block"), QStringLiteral("ResetPasswordBlock")));
    };
    if (!stored) {
        logOutcome(Log::ERROR, 3510, QStringLiteral("Update password fail"));
        // Unlike the two account checks above, this failure sets no "err_code", so a workflow
        // handling errors has to look at "_error" as well.
        m_context.insert(QStringLiteral("_error"), storeError);
        return false;
    }
    logOutcome(Log::INFO, 3509, QStringLiteral("Update password successfully"));

    // Reached only when the password was stored, so a refused one is not mailed.
    m_context.insert(output, emailMessage(emailConfig, user, resetPasswordBody(user.name, temporaryPassword.toString())));
    return true;
}

} // namespace tesk::core
