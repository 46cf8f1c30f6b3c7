// TLS contexts with OpenSSL behind asio::ssl::context.
#include "http/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/stat.h>

#include <asio/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kestrum {

namespace {

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

int passwordCallback(char* buffer, int size, int, void* userData) {
    const std::string* password = static_cast<const std::string*>(userData);
    if (password == nullptr || size <= 0)
        return 0;
    int length = static_cast<int>(std::min<size_t>(password->size(), static_cast<size_t>(size)));
    std::memcpy(buffer, password->data(), static_cast<size_t>(length));
    return length;
}

std::string lastSslError(const char* what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = {};
    if (code != 0)
        ERR_error_string_n(code, text, sizeof(text));
    return std::string(what) + (code != 0 ? std::string(": ") + text : std::string());
}

int switchOnServerName(SSL* ssl, int*, void* arg) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr || *name == '\0')
        return SSL_TLSEXT_ERR_OK;
    // The connection takes its own reference to the context: a later replacement does not pull it away.
    const TlsContextSet::Context current = static_cast<const TlsContextSet*>(arg)->named();
    if (!current)
        return SSL_TLSEXT_ERR_OK;
    SSL_CTX* named = current->native_handle();
    SSL_set_SSL_CTX(ssl, named);
    // SSL_set_SSL_CTX swaps certificate and key only; the verify settings come along by hand.
    SSL_set_verify(ssl, SSL_CTX_get_verify_mode(named), SSL_CTX_get_verify_callback(named));
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsContextResult createTlsContext(const TlsFiles& files) {
    TlsContextResult result;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        // asio's own context creation cannot fail softly either; keep a usable object for the caller.
        result.context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        result.error = lastSslError("SSL_CTX_new");
        result.failedStep = TlsStep::Context;
        return result;
    }
    result.context = std::make_unique<asio::ssl::context>(ctx);  // owns ctx from here
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // TLS 1.2 offers only forward-secret AEAD suites (ECDHE with AES-GCM or ChaCha20-Poly1305); static-RSA
    // and CBC suites are refused. TLS 1.3 has nothing else to offer, its defaults stay.
    if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
        result.error = lastSslError("cipher list");
        return result;
    }
    // Idle keep-alive connections give their TLS buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

    ERR_clear_error();
    SSL_CTX_set_default_passwd_cb(ctx, &passwordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&files.password));
    bool ok = true;
    if (SSL_CTX_use_certificate_chain_file(ctx, files.certificate.c_str()) != 1) {
        result.error = lastSslError(("certificate " + files.certificate).c_str());
        result.failedStep = TlsStep::Certificate;
        ok = false;
    } else if (SSL_CTX_use_PrivateKey_file(ctx, files.privateKey.c_str(), SSL_FILETYPE_PEM) != 1) {
        result.error = lastSslError(("private key " + files.privateKey).c_str());
        result.failedStep = TlsStep::PrivateKey;
        ok = false;
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        result.error = lastSslError("key does not match certificate");
        result.failedStep = TlsStep::KeyMatch;
        ok = false;
    } else if (SSL_CTX_load_verify_locations(ctx, files.caFile.c_str(), nullptr) != 1) {
        result.error = lastSslError(("CA file " + files.caFile).c_str());
        result.failedStep = TlsStep::CaFile;
        ok = false;
    }
    // The password is needed only while the key loads; the callback must not outlive `files`.
    SSL_CTX_set_default_passwd_cb(ctx, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);

    if (files.verifyMode == 1) {
        if (ok) {
            if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.caFile.c_str())) {
                SSL_CTX_set_client_CA_list(ctx, names);
            }
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    ERR_clear_error();
    result.ok = ok;
    return result;
}

std::string tlsFolder(const std::string& runDir) {
    std::error_code ec;
    if (std::filesystem::is_directory("ssl-cert", ec))
        return "ssl-cert/";
    return runDir + "/ssl-cert/";
}

TlsFiles defaultTlsFiles(const std::string& folder) {
    return {folder + "server.cer", folder + "server.key", "740391", folder + "ca.crt", 1};
}

TlsFiles sniTlsFiles(const std::string& folder) {
    return {folder + "server2.cer", folder + "server2.key", "xqzv", folder + "ca2.crt", 0};
}

namespace {

// Empty when `path` is a regular file this process can read.
std::string fileProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int error = errno;
        return error == ENOENT ? "missing" : std::string("cannot be read: ") + std::strerror(error);
    }
    if (!S_ISREG(st.st_mode))
        return "is not a file";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return std::string("cannot be read: ") + std::strerror(errno);
    std::fclose(file);
    return {};
}

bool isEncryptedKey(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
           text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

}  // namespace

std::vector<std::string> tlsFilesProblems(const TlsFiles& files) {
    std::vector<std::string> problems;
    for (const std::string* path : {&files.certificate, &files.privateKey, &files.caFile}) {
        std::string problem = fileProblem(*path);
        if (!problem.empty())
            problems.push_back(*path + ": " + problem);
    }
    if (!problems.empty())
        return problems;
    TlsContextResult result = createTlsContext(files);
    switch (result.failedStep) {
        case TlsStep::None:
            break;
        case TlsStep::Context:
            problems.push_back("TLS context cannot be created (" + result.error + ")");
            break;
        case TlsStep::Certificate:
            problems.push_back(files.certificate + ": not a PEM certificate");
            break;
        case TlsStep::PrivateKey:
            if (isEncryptedKey(files.privateKey)) {
                problems.push_back(files.privateKey + ": wrong password (the key must be encrypted with \"" +
                                   files.password + "\")");
            } else {
                problems.push_back(files.privateKey + ": not a PEM private key");
            }
            break;
        case TlsStep::KeyMatch:
            problems.push_back(files.privateKey + ": not the key of the certificate " + files.certificate);
            break;
        case TlsStep::CaFile:
            problems.push_back(files.caFile + ": holds no PEM CA certificate");
            break;
    }
    return problems;
}

void TlsContextSet::setFallback(Context context) {
    if (context) {
        SSL_CTX_set_tlsext_servername_callback(context->native_handle(), &switchOnServerName);
        SSL_CTX_set_tlsext_servername_arg(context->native_handle(), this);
    }
    std::lock_guard lock(mutex_);
    fallback_.swap(context);
    // The context replaced goes when its last connection does.
}

void TlsContextSet::setNamed(Context context) {
    std::lock_guard lock(mutex_);
    named_.swap(context);
}

TlsContextSet::Context TlsContextSet::fallback() const {
    std::lock_guard lock(mutex_);
    return fallback_;
}

TlsContextSet::Context TlsContextSet::named() const {
    std::lock_guard lock(mutex_);
    return named_;
}

void TlsContextSet::clear() {
    Context fallback;
    Context named;
    std::lock_guard lock(mutex_);
    fallback_.swap(fallback);
    named_.swap(named);
}

}  // namespace kestrum
