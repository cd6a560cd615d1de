/*
 * Answers time-stamp queries over HTTP with OpenSSL's own responder code. The constructor makes a
 * key and a self-signed certificate, registers the handler, binds a port and only then starts the
 * serving thread. For each POST, respond reads both files again and turns the query into a DER
 * response, granted decides whether it counts, and the bytes go back to the client. The handler
 * uses the object through this, so the destructor stops the server and joins the thread before any
 * member goes away.
 */
#include "testsupport/servers/timestamp_authority.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <chrono>
#include <stdexcept>

#include "testsupport/process/program.h"

namespace veltrano::test {

namespace {

// The free function is a template argument, so the deleter has no state and the smart pointers
// below release their OpenSSL object on every path, including a throw.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Context = std::unique_ptr<TS_RESP_CTX, Freer<TS_RESP_CTX, TS_RESP_CTX_free>>;
using Response = std::unique_ptr<TS_RESP, Freer<TS_RESP, TS_RESP_free>>;
using Object = std::unique_ptr<ASN1_OBJECT, Freer<ASN1_OBJECT, ASN1_OBJECT_free>>;

Bio openFile(const std::filesystem::path& path) {
    Bio bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) throw std::runtime_error("cannot read " + path.string());
    return bio;
}

// The time-stamp token for one query, as DER of a TimeStampResp (a refusal
// is a response too, with its status).
std::string respond(const std::filesystem::path& folder, const std::string& query) {
    Certificate certificate(PEM_read_bio_X509(openFile(folder / "tsa.pem").get(), nullptr, nullptr, nullptr));
    Key key(PEM_read_bio_PrivateKey(openFile(folder / "tsa.key").get(), nullptr, nullptr, nullptr));
    Context context(TS_RESP_CTX_new());
    Object policy(OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1));  // a made-up policy
    if (!certificate || !key || !context || !policy ||
        !TS_RESP_CTX_set_signer_cert(context.get(), certificate.get()) ||
        !TS_RESP_CTX_set_signer_key(context.get(), key.get()) ||
        !TS_RESP_CTX_set_def_policy(context.get(), policy.get()) ||
        !TS_RESP_CTX_set_signer_digest(context.get(), EVP_sha256())) {
        throw std::runtime_error("cannot set up the time-stamping authority");
    }
    // A query names the digest it was hashed with, and OpenSSL refuses those not added here. The
    // refusal is still an encoded response, so nothing throws for it.
    for (const EVP_MD* digest : {EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
        TS_RESP_CTX_add_md(context.get(), digest);
    }
    Bio in(BIO_new_mem_buf(query.data(), static_cast<int>(query.size())));
    Response response(TS_RESP_create_response(context.get(), in.get()));
    if (!response) throw std::runtime_error("cannot make a time-stamp response");
    // Given a null pointer, i2d_TS_RESP allocates the buffer itself, and that has to be released
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_TS_RESP(response.get(), &der);
    if (length <= 0) throw std::runtime_error("cannot encode a time-stamp response");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

bool granted(const std::string& responseDer) {
    // The decoder moves the pointer it is given, so it gets a separate one.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(responseDer.data());
    Response response(d2i_TS_RESP(nullptr, &p, static_cast<long>(responseDer.size())));
    return response &&
           ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(response.get()))) ==
               TS_STATUS_GRANTED;
}

}  // namespace

TimestampAuthority::TimestampAuthority(const std::filesystem::path& folder)
    : folder_(folder), server_(std::make_unique<httplib::Server>()) {
    std::filesystem::create_directories(folder);
    // The critical timeStamping usage is required: OpenSSL does not accept a signer certificate
    // without it. -nodes leaves the key unencrypted, so respond can load it without a passphrase.
    const ProgramResult made =
        runProgram("/usr/bin/openssl",
                   {.arguments = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                  (folder / "tsa.key").string(), "-out", certificateFile().string(), "-days",
                                  "2", "-subj", "/CN=Veltrano test time stamps", "-addext",
                                  "extendedKeyUsage=critical,timeStamping"}},
                   std::chrono::seconds(60));
    if (made.exitCode != 0)
        throw std::runtime_error("openssl could not make the time-stamping key: " + made.err);

    // The pattern matches every path. Handlers run on the server's threads while a test reads
    // stamped(), hence the atomic counter; it goes up before the reply is sent, so a client that
    // has its token is already counted.
    server_->Post(".*", [this](const httplib::Request& request, httplib::Response& reply) {
        const std::string token = respond(folder_, request.body);
        if (granted(token)) ++stamped_;
        reply.set_content(token, "application/timestamp-reply");
    });
    // Binding before the thread starts makes the port known to url() as soon as the constructor
    // returns, and a client that connects early waits in the socket's queue.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the time-stamping authority cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

TimestampAuthority::~TimestampAuthority() {
    // stop makes listen_after_bind return, without which the join would not end. Destroying a
    // thread that is still joinable would terminate the program.
    server_->stop();
    thread_.join();
}

std::string TimestampAuthority::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

}  // namespace veltrano::test
