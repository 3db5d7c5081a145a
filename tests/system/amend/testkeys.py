"""The TSIG keys every peer of the update-client tests knows:
name -> (algorithm, base64 secret)."""
import dns.tsig
import dns.tsigkeyring

KEYS = {
    "md5key.": ("hmac-md5", "MTIzNDU2Nzg5MGFiY2RlZg=="),
    "sha1key.": ("hmac-sha1", "c2hhMS1zZWNyZXQtZm9yLXRlc3RzLTAx"),
    "sha256key.": ("hmac-sha256", "c2hhMjU2LXNlY3JldC1mb3ItdGVzdHMtMDEyMzQ1Njc4OWFi"),
    "sha512key.": ("hmac-sha512",
                   "c2hhNTEyLXNlY3JldC1mb3ItdGVzdHMtMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0"),
}

# The wire name of HMAC-MD5 is not its short name.
KEYRING = dns.tsigkeyring.from_text({
    name: (dns.tsig.HMAC_MD5 if alg == "hmac-md5" else alg, secret)
    for name, (alg, secret) in KEYS.items()})
