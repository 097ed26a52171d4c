// trust_ca: adds a test CA certificate to the machine's trusted root store, or removes it again.
// Used by the Windows test lane inside its Wine prefix, so that WinHTTP accepts the Linux test
// server's certificate through the ordinary system store.
//
// Usage: trust_ca add|remove CA.pem
// <shellapi.h> and <wincrypt.h> need the types of <windows.h>.
#include <windows.h>

#include <shellapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Args {
  std::vector<std::wstring> items;
  Args() {
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 0; i < n; ++i) items.emplace_back(argv[i]);
    LocalFree(argv);
  }
};

bool readFile(const std::wstring& path, std::string& out) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(h);
  return true;
}

int failWith(const char* what) {
  std::fprintf(stderr, "trust_ca: %s failed (error %lu)\n", what,
               static_cast<unsigned long>(GetLastError()));
  return 1;
}

}  // namespace

int main() {
  Args args;
  if (args.items.size() != 3 || (args.items[1] != L"add" && args.items[1] != L"remove")) {
    std::fprintf(stderr, "usage: trust_ca add|remove CA.pem\n");
    return 2;
  }
  std::string pem;
  if (!readFile(args.items[2], pem)) return failWith("reading the certificate file");
  std::wstring widePem(pem.begin(), pem.end());  // PEM is ASCII
  DWORD derSize = 0;
  if (!CryptStringToBinaryW(widePem.c_str(), static_cast<DWORD>(widePem.size()),
                            CRYPT_STRING_BASE64HEADER, nullptr, &derSize, nullptr, nullptr)) {
    return failWith("decoding the PEM text");
  }
  std::vector<BYTE> der(derSize);
  if (!CryptStringToBinaryW(widePem.c_str(), static_cast<DWORD>(widePem.size()),
                            CRYPT_STRING_BASE64HEADER, der.data(), &derSize, nullptr, nullptr)) {
    return failWith("decoding the PEM text");
  }
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) return failWith("opening the Root store");
  int rc = 0;
  if (args.items[1] == L"add") {
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), derSize,
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      rc = failWith("adding the certificate");
    }
  } else {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), derSize);
    PCCERT_CONTEXT found = cert ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                             CERT_FIND_EXISTING, cert, nullptr)
                                : nullptr;
    if (found && !CertDeleteCertificateFromStore(found)) rc = failWith("removing the certificate");
    if (cert) CertFreeCertificateContext(cert);
  }
  CertCloseStore(store, 0);
  return rc;
}
