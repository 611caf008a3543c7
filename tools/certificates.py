"""What a code-signing certificate says about itself, read with the openssl
command: its subject, validity dates and key use. make bundle
(tools/bundle.py) checks the certificate of SIGN_PKCS12 before it builds; the
inspector (tools/bundle_contents.py) reports that of a bundle's signature.
"""
import datetime
import subprocess

# The key uses a signature that Windows trusts for code needs, as openssl names them.
CODE_SIGNING = "Code Signing"
ANY_USE = "Any Extended Key Usage"
DIGITAL_SIGNATURE = "Digital Signature"
TIME_LIMIT = 60


def openssl(arguments, given=None):
    """openssl's standard output, or None when it fails."""
    try:
        run = subprocess.run(["openssl"] + arguments, input=given, capture_output=True, timeout=TIME_LIMIT)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return run.stdout if run.returncode == 0 else None


def pkcs12_certificate(path, password_env):
    """The PEM of the PKCS#12 file's own certificate (the one of its key), read
    with the password in the environment variable password_env, or None."""
    for legacy in ([], ["-legacy"]):
        pem = openssl(["pkcs12", "-in", path, "-passin", f"env:{password_env}", "-nokeys", "-clcerts"] + legacy)
        if pem:
            return pem
    return None


def signature_certificates(pkcs7):
    """The PEMs of the certificates in a DER PKCS#7 signature."""
    text = openssl(["pkcs7", "-inform", "DER", "-print_certs"], pkcs7)
    if text is None:
        return []
    marker = b"-----END CERTIFICATE-----"
    return [part[part.index(b"-----BEGIN"):] + marker + b"\n" for part in text.split(marker) if b"-----BEGIN" in part]


def describe(pem):
    """The certificate's subject, validity dates (ISO 8601, UTC) and key uses
    (None for an extension it does not have), or None when it cannot be read."""
    text = openssl(["x509", "-noout", "-subject", "-startdate", "-enddate", "-ext", "keyUsage,extendedKeyUsage",
                    "-dateopt", "iso_8601", "-nameopt", "compat"], pem)
    if text is None:
        return None
    fields, uses, current = {}, {}, None
    for line in text.decode("utf-8", "replace").splitlines():
        if line.startswith(("subject=", "notBefore=", "notAfter=")):
            name, value = line.split("=", 1)
            fields[name] = value.strip()
        elif line.startswith("X509v3 "):
            current = "extended_key_use" if "Extended" in line else "key_use"
        elif current and line.strip():
            uses[current] = [use.strip() for use in line.split(",")]
    return {"subject": fields.get("subject"), "valid_from": fields.get("notBefore"),
            "valid_until": fields.get("notAfter"), "key_use": uses.get("key_use"),
            "extended_key_use": uses.get("extended_key_use")}


def moment(text):
    return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)


def signing_problem(certificate, now):
    """Why Windows would not trust code signed now with the certificate, or None."""
    if moment(certificate["valid_until"]) < now:
        return f"the certificate expired on {certificate['valid_until']}"
    if moment(certificate["valid_from"]) > now:
        return f"the certificate is not valid before {certificate['valid_from']}"
    extended = certificate["extended_key_use"]
    if extended is not None and CODE_SIGNING not in extended and ANY_USE not in extended:
        return f"the certificate is not for code signing (its extended key usage is {', '.join(extended)})"
    if certificate["key_use"] is not None and DIGITAL_SIGNATURE not in certificate["key_use"]:
        return (f"the certificate's key is not for digital signatures (its key usage is "
                f"{', '.join(certificate['key_use'])})")
    return None
