#pragma once
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "ESS/CppLocation.h"
#include "ESS/Exception.h"
#include "Platform/Base/TypeName.h"
#include "Utils/Core/IBasicInterface.h"
#include "Utils/Core/StringUtils.h"

namespace Utils {

// The value of an operation that may fail without throwing: a success, or one shared,
// immutable error object. Results may be copied and read on any thread.
class ResultBase
{
public:
    class IError : public IBasicInterface
    {
    public:
        // "UResult<Type>: <error text>[ '<message>'][ @ <location>][\n*Stack trace*\n...]"
        virtual std::wstring Text() const = 0;
        virtual const std::wstring& Message() const = 0;
        virtual const ESS::CppLocation& Location() const = 0;
        virtual const std::wstring& StackTrace() const = 0;
        // Fatal assertion with FailureText(extra) at where.
        [[noreturn]] virtual void Fail(const ESS::CppLocation& where, const std::wstring& extra) const = 0;
        // Raises the result type's Exception through the hook chain; self is this error.
        [[noreturn]] virtual void Throw(const ESS::CppLocation& where, const std::wstring& extra,
                                        const boost::shared_ptr<const IError>& self) const = 0;

        // "Failed result[ '<extra>']\n" + Text().
        std::wstring FailureText(const std::wstring& extra) const;
    };

    bool IsOk() const { return !m_error; }
    // Fatal on a success.
    const IError& Err() const;
    const boost::shared_ptr<const IError>& ErrorPtr() const { return m_error; }

protected:
    ResultBase() = default;
    explicit ResultBase(boost::shared_ptr<const IError> error) : m_error(std::move(error)) {}

    boost::shared_ptr<const IError> m_error;
};

// Carries the error object of a failed result; copies share it.
class ResultException : public ESS::Exception
{
public:
    ResultException(const std::wstring& message, const ESS::CppLocation& where,
                    boost::shared_ptr<const ResultBase::IError> error)
        : ESS::Exception(message, where), m_error(std::move(error)) {}

    const boost::shared_ptr<const ResultBase::IError>& Error() const { return m_error; }

private:
    boost::shared_ptr<const ResultBase::IError> m_error;
};

namespace ResultDetail {

// The domain error's own description: a Text() member, wide or narrow.
template<class E>
std::wstring ErrorText(const E& e)
{
    using R = decltype(e.Text());
    if constexpr (std::is_convertible_v<R, std::wstring>) return e.Text();
    else return LocaleStringToUnicode(e.Text());
}

} // namespace ResultDetail

// E: the domain error (copyable, with a Text() member giving its description, wide or
// narrow). N only tells results of the same E apart.
template<class E, int N>
class Result : public ResultBase
{
public:
    class Exception : public ResultException
    {
    public:
        Exception(const std::wstring& message, const ESS::CppLocation& where, const E& error,
                  boost::shared_ptr<const IError> self)
            : ResultException(message, where, std::move(self)), m_value(error) {}

        const boost::optional<E>& Value() const { return m_value; }

    private:
        boost::optional<E> m_value;
    };

    class ErrorImpl : public IError
    {
    public:
        ErrorImpl(const E& error, const std::wstring& message, const ESS::CppLocation& where)
            : m_errorValue(error), m_message(message), m_location(where) {}

        const E& Value() const { return m_errorValue; }

        std::wstring Text() const override
        {
            std::wostringstream s;
            s << L"UResult<" << LocaleStringToUnicode(Platform::CleanTypeName(typeid(E).name()))
              << L">: " << ResultDetail::ErrorText(m_errorValue);
            if (!m_message.empty()) s << L" '" << m_message << L"'";
            if (m_location.file) s << L" @ " << m_location.ToWString();
            if (!m_stackTrace.empty()) s << L"\n*Stack trace*\n" << m_stackTrace;
            return s.str();
        }
        const std::wstring& Message() const override { return m_message; }
        const ESS::CppLocation& Location() const override { return m_location; }
        const std::wstring& StackTrace() const override { return m_stackTrace; }

        [[noreturn]] void Fail(const ESS::CppLocation& where, const std::wstring& extra) const override
        {
            ESS::FailAssertion(FailureText(extra), where);
        }

        [[noreturn]] void Throw(const ESS::CppLocation& where, const std::wstring& extra,
                                const boost::shared_ptr<const IError>& self) const override
        {
            ESS::Throw(Exception(FailureText(extra), where, m_errorValue, self));
        }

    private:
        E m_errorValue;
        std::wstring m_message;
        ESS::CppLocation m_location;
        std::wstring m_stackTrace;
    };

    // Success.
    Result() = default;

    // Failure.
    Result(const E& error, const ESS::CppLocation& where, const std::wstring& message)
    {
        auto impl = boost::shared_ptr<const ErrorImpl>(new ErrorImpl(error, message, where));
        m_pError = impl.get();
        m_error = std::move(impl);
    }

    // The failure that e carries.
    explicit Result(const Exception& e)
    {
        const IError* p = e.Error().get();
        ESS_ASSERT(p != 0);
        m_pError = dynamic_cast<const ErrorImpl*>(p);
        ESS_ASSERT(m_pError != 0);
        m_error = e.Error();
    }

    // The typed error object; null for a success.
    const ErrorImpl* TypedError() const { return m_pError; }

private:
    const ErrorImpl* m_pError = nullptr;
};

// A Result whose success carries a value of T.
template<class T, class E, int N>
class ResultTx : public Result<E, N>
{
public:
    ResultTx(const T& value) : m_value(value) {}
    ResultTx(const E& error, const ESS::CppLocation& where, const std::wstring& message)
        : Result<E, N>(error, where, message) {}
    explicit ResultTx(const typename Result<E, N>::Exception& e) : Result<E, N>(e) {}

    // The value; on a failure the error's fatal assertion.
    T& Val()
    {
        if (!this->IsOk()) this->Err().Fail(ESS_HERE, std::wstring());
        return *m_value;
    }
    const T& Val() const
    {
        if (!this->IsOk()) this->Err().Fail(ESS_HERE, std::wstring());
        return *m_value;
    }

private:
    boost::optional<T> m_value;
};

} // namespace Utils
