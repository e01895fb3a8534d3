// Keys and certificates made at test time (OpenSSL), for local HTTPS servers: a certificate
// authority of the test's own, certificates it signs, and self-signed ones, each for the host
// names and addresses given. Nothing is read from or written to the system's trust store.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zq::test {

// A key and its certificate. Holds its own references; SSLServer takes further ones.
class TlsIdentity {
public:
    // subjectAltNames in OpenSSL's form: "IP:127.0.0.1", "DNS:records.example.com".
    // issuer == nullptr: self-signed. isCa: may sign other certificates.
    static TlsIdentity make(const std::string& commonName, const std::string& subjectAltNames,
                            const TlsIdentity* issuer = nullptr, bool isCa = false) {
        TlsIdentity id;
        id.key_.reset(EVP_EC_gen("P-256"));
        id.cert_.reset(X509_new());
        if (!id.key_ || !id.cert_) throw std::runtime_error("cannot make a test key");
        X509* c = id.cert_.get();
        X509_set_version(c, 2);
        static long serial = 1;
        ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
        X509_set_pubkey(c, id.key_.get());
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zq tests"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
        X509* issuerCert = issuer ? issuer->cert_.get() : c;
        X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuerCert, c, nullptr, nullptr, 0);
        std::vector<std::pair<int, std::string>> extensions = {
            {NID_basic_constraints, isCa ? "critical,CA:TRUE" : "critical,CA:FALSE"},
            {NID_key_usage, isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
            {NID_subject_key_identifier, "hash"},
        };
        if (!isCa) extensions.push_back({NID_ext_key_usage, "serverAuth"});
        if (!subjectAltNames.empty()) extensions.push_back({NID_subject_alt_name, subjectAltNames});
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            if (!ext || !X509_add_ext(c, ext, -1)) throw std::runtime_error("cannot make a test certificate");
            X509_EXTENSION_free(ext);
        }
        if (!X509_sign(c, issuer ? issuer->key_.get() : id.key_.get(), EVP_sha256()))
            throw std::runtime_error("cannot sign a test certificate");
        return id;
    }

    X509* certificate() const { return cert_.get(); }
    EVP_PKEY* key() const { return key_.get(); }

    // The certificate as PEM at path (a CA file for a client).
    void writeCertificate(const std::filesystem::path& path) const {
        std::unique_ptr<BIO, int (*)(BIO*)> out(BIO_new_file(path.c_str(), "w"), &BIO_free);
        if (!out || !PEM_write_bio_X509(out.get(), cert_.get())) throw std::runtime_error("cannot write " + path.string());
    }

private:
    TlsIdentity() = default;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_{nullptr, &EVP_PKEY_free};
    std::unique_ptr<X509, void (*)(X509*)> cert_{nullptr, &X509_free};
};

}  // namespace zq::test
