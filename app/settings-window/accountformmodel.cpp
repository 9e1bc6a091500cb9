/*
 * Holds the typed account fields, judges them and converts between them and a SIPAccount. A
 * changed value passes through formEdited, which hands the form's validity to blockSave and tells
 * the view to read the properties again. fill loads an account into the fields, and build lays the
 * fields over a base account that the caller supplies.
 */
#include "settings-window/accountformmodel.hpp"

#include "settings-window/accountform.hpp"

namespace {
QString orEmpty(const std::optional<QString>& problem) { return problem.value_or(QString()); }
}  // namespace

AccountFormModel::AccountFormModel(QObject* parent) : PageModel(parent) {}

AccountFormModel::~AccountFormModel() = default;

void AccountFormModel::setUsername(const QString& v) {
    // Set before edit, since edit emits formChanged and usernameError looks at the flag when the
    // view reads it.
    usernameTouched_ = true;
    edit(username_, v);
}

void AccountFormModel::setDomain(const QString& v) {
    domainTouched_ = true;
    edit(domain_, v);
}

QStringList AccountFormModel::transports() const {
    QStringList out;
    for (const auto t : allCases<TransportType>()) out.push_back(rawValue(t));
    return out;
}

void AccountFormModel::setTransportIndex(int index) {
    const auto all = allCases<TransportType>();
    if (index < 0 || index >= static_cast<int>(all.size())) return;
    // transportIndex casts the enum value to int while this picks by position, so the two agree as
    // long as allCases lists the values in order from 0.
    edit(transport_, all[static_cast<std::size_t>(index)]);
}

void AccountFormModel::setPassword(const QString& typed) {
    password_ = SecretText::fromString(typed);
    passwordEdited_ = true;
    formEdited();
}

void AccountFormModel::formEdited() {
    blockSave(!valid());
    emit formChanged();
}

QString AccountFormModel::nameError() const { return orEmpty(accountform::textProblem(name_)); }

QString AccountFormModel::usernameError() const {
    if (!usernameTouched_ && username_.isEmpty()) return {};
    return orEmpty(accountform::requiredTextProblem(username_, accountform::kUsernameEmpty));
}

QString AccountFormModel::passwordError() const {
    return passwordEdited_ && accountform::hasControlCharacters(password_) ? accountform::kControlCharacters : QString();
}

QString AccountFormModel::domainError() const {
    if (!domainTouched_ && domain_.isEmpty()) return {};
    return orEmpty(accountform::domainProblem(domain_));
}

QString AccountFormModel::portError() const { return orEmpty(accountform::portProblem(port_)); }
QString AccountFormModel::authUsernameError() const { return orEmpty(accountform::textProblem(authUsername_)); }
QString AccountFormModel::outboundProxyError() const { return orEmpty(accountform::textProblem(outboundProxy_)); }
QString AccountFormModel::outboundProxyPortError() const {
    return orEmpty(accountform::proxyPortProblem(outboundProxyPort_));
}

bool AccountFormModel::valid() const {
    // Required fields count whether or not the user has reached them yet.
    return !accountform::requiredTextProblem(username_, accountform::kUsernameEmpty) &&
           !accountform::domainProblem(domain_) && nameError().isEmpty() && passwordError().isEmpty() &&
           portError().isEmpty() && authUsernameError().isEmpty() && outboundProxyError().isEmpty() &&
           outboundProxyPortError().isEmpty();
}

// Assigns the fields directly instead of through edit, so validity is worked out and formChanged
// emitted once, after the last field is in place and the typed password is gone.
void AccountFormModel::fill(const SIPAccount& account) {
    name_ = account.name;
    username_ = account.username;
    authUsername_ = account.authUsername;
    domain_ = account.domain;
    port_ = QString::number(account.port);
    transport_ = account.transport;
    outboundProxy_ = account.outboundProxy;
    // A stored 0 shows as an empty text, and build reads an empty text back as 0.
    outboundProxyPort_ = account.outboundProxyPort >= 1 ? QString::number(account.outboundProxyPort) : QString();
    forgetPassword();
    formEdited();
}

void AccountFormModel::forgetPassword() {
    password_.clear();
    passwordEdited_ = false;
    emit passwordCleared();
}

// What the form has no field for, such as enabled and isDefault, comes through from base
// unchanged.
SIPAccount AccountFormModel::build(SIPAccount base, int emptyPort) const {
    base.name = name_;
    base.username = username_;
    base.authUsername = authUsername_;
    if (passwordEdited_) base.password = password_;
    base.domain = domain_;
    base.port = accountform::readPort(port_, emptyPort);
    base.transport = transport_;
    base.outboundProxy = outboundProxy_;
    base.outboundProxyPort = accountform::readPort(outboundProxyPort_, 0);
    return base;
}

#include "moc_accountformmodel.cpp"
