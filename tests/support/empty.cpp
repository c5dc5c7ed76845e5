// Keeps the support library non-empty before any helper exists.
namespace orvik_test_support_anchor {}
