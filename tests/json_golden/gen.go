// Command gen writes the golden tables of the JSON tests from Go's own
// encoding/json, so that the C++ writer and decoder are checked against an
// independent implementation rather than against themselves.
//
//	go run tests/json_golden/gen.go > src/base/json/testdata/golden.inc
//
// It needs only Go's standard library. Go releases before 1.22 write U+0008
// and U+000C as \u0008 and \u000c; 1.22 and later write \b and \f, which is
// what the service's peers run, so older output is brought to that form.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"runtime"
	"strconv"
	"strings"
	"time"
)

// cstr renders bytes as a C++ string_view literal. Octal escapes take at
// most three digits, so a following digit can never join them.
func cstr(b []byte) string {
	var sb strings.Builder
	sb.WriteByte('"')
	for _, c := range b {
		switch {
		case c == '"' || c == '\\':
			sb.WriteByte('\\')
			sb.WriteByte(c)
		case c == '?':
			sb.WriteString(`\?`)
		case c >= 0x20 && c < 0x7f:
			sb.WriteByte(c)
		default:
			fmt.Fprintf(&sb, "\\%03o", c)
		}
	}
	sb.WriteString(`"sv`)
	return sb.String()
}

func oldEscapes() bool {
	v := strings.TrimPrefix(runtime.Version(), "go")
	parts := strings.SplitN(v, ".", 3)
	if len(parts) < 2 {
		return false
	}
	major, _ := strconv.Atoi(parts[0])
	minor, _ := strconv.Atoi(parts[1])
	return major == 1 && minor < 22
}

// modern rewrites \u0008 and \u000c to \b and \f. In encoder output a
// backslash only ever starts an escape, so escapes are walked whole.
func modern(b []byte) []byte {
	if !oldEscapes() {
		return b
	}
	var out []byte
	for i := 0; i < len(b); i++ {
		if b[i] != '\\' {
			out = append(out, b[i])
			continue
		}
		if bytes.HasPrefix(b[i:], []byte(`\u0008`)) {
			out = append(out, `\b`...)
			i += 5
		} else if bytes.HasPrefix(b[i:], []byte(`\u000c`)) {
			out = append(out, `\f`...)
			i += 5
		} else {
			out = append(out, b[i], b[i+1])
			i++
		}
	}
	return out
}

func marshal(v any) []byte {
	b, err := json.Marshal(v)
	if err != nil {
		panic(err)
	}
	return modern(b)
}

func marshalNoHTML(v any) []byte {
	var buf bytes.Buffer
	enc := json.NewEncoder(&buf)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(v); err != nil {
		panic(err)
	}
	return modern(bytes.TrimSuffix(buf.Bytes(), []byte("\n")))
}

func indent(v any) []byte {
	b, err := json.MarshalIndent(v, "", "  ")
	if err != nil {
		panic(err)
	}
	return modern(b)
}

func stringCases() {
	inputs := []string{
		"", "plain text", "<script>&amp;</script>", "\u2028\u2029", "\"quote\" \\ back/slash",
		"\x7f del", "caf\u00e9", "\U0001F600", "\ufffd",
		"\xff", "a\xffb", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xf0\x9f\x98",
		"\xe2\x80\xa8x\xe2\x80", "tab\there\nnew\rret",
	}
	var ctl []byte
	for c := 0; c < 0x20; c++ {
		ctl = append(ctl, byte(c))
	}
	inputs = append(inputs, string(ctl))
	fmt.Println("// {input, Go's Marshal, Go's Encoder with SetEscapeHTML(false)}")
	fmt.Println("inline const GoldenString kGoldenStrings[] = {")
	for _, s := range inputs {
		fmt.Printf("    {%s, %s, %s},\n", cstr([]byte(s)), cstr(marshal(s)), cstr(marshalNoHTML(s)))
	}
	fmt.Println("};")
}

func floatCases() {
	f64 := []float64{
		0, math.Copysign(0, -1), 1, -1, 0.1, 0.3, 100, 1e6, 12345.678, 3.141592653589793,
		1e20, 1e21, -1e21, 1.5e21, 123456789012345678, 9007199254740993, 1e-6, 9.999999e-7, 1e-7,
		1.5e-7, -1.5e-10, 1e-10, 1e-100, 1e100, 1.7976931348623157e308, 5e-324,
		2.2250738585072014e-308, 0.000001234, 999999999999999999999.0, 1e300,
	}
	f32 := []float32{0, 0.1, 1, 3.4028235e38, 1e21, 1e-7, 1e-6, 16777216, 1.1754944e-38, 1e-45, 123.456}
	fmt.Println("// {bits of the value, 64 or 32, Go's Marshal}")
	fmt.Println("inline const GoldenFloat kGoldenFloats[] = {")
	for _, f := range f64 {
		fmt.Printf("    {0x%016xULL, 64, %s},\n", math.Float64bits(f), cstr(marshal(f)))
	}
	for _, f := range f32 {
		fmt.Printf("    {0x%016xULL, 32, %s},\n", math.Float32bits(f), cstr(marshal(f)))
	}
	fmt.Println("};")
}

// The records below are declared the same way in json_golden_test.cpp.
type Inner struct {
	Name  string `json:"name"`
	Count int32  `json:"count,omitempty"`
}

type Record struct {
	ID       string            `json:"id"`
	Flag     bool              `json:"flag"`
	I8       int8              `json:"i8"`
	U64      uint64            `json:"u64"`
	I64      int64             `json:"i64"`
	F64      float64           `json:"f64"`
	F32      float32           `json:"f32"`
	Opt      *string           `json:"opt,omitempty"`
	OptNull  *string           `json:"opt_null"`
	Tags     []string          `json:"tags"`
	NilList  []string          `json:"nil_list"`
	OmitList []string          `json:"omit_list,omitempty"`
	Data     []byte            `json:"data"`
	Digest   [4]byte           `json:"digest"`
	When     time.Time         `json:"when"`
	Inner    Inner             `json:"inner"`
	InnerPtr *Inner            `json:"inner_ptr,omitempty"`
	Items    []Inner           `json:"items"`
	Labels   map[string]int    `json:"labels"`
	Raw      json.RawMessage   `json:"raw"`
	Empty    string            `json:"empty,omitempty"`
	Zero     int               `json:"zero,omitempty"`
	Nested   map[string][]bool `json:"nested,omitempty"`
	// Nil unless set: what the C++ side declares with nullempty.
	NilData   []byte         `json:"nil_data"`
	NilItems  []Inner        `json:"nil_items"`
	NilLabels map[string]int `json:"nil_labels"`
}

func records() []Record {
	s := "opt <value>"
	return []Record{
		{
			// Zero values: what a freshly constructed record writes.
			Tags:   []string{},
			Data:   []byte{},
			Items:  []Inner{},
			Labels: map[string]int{},
			When:   time.Unix(0, 0).UTC(),
		},
		{
			ID: "rec-1 \u2028 <&>", Flag: true, I8: -128, U64: math.MaxUint64, I64: math.MinInt64,
			F64: 1e21, F32: 0.1, Opt: &s, OptNull: &s,
			Tags: []string{"a", "", "\x00"}, OmitList: []string{"x"},
			Data: []byte{0, 1, 2, 0xfe, 0xff}, Digest: [4]byte{1, 2, 3, 255},
			When:     time.Date(2024, 5, 1, 10, 20, 30, 500000000, time.UTC),
			Inner:    Inner{Name: "in", Count: 7},
			InnerPtr: &Inner{Name: "ptr"},
			Items:    []Inner{{Name: "i1"}, {Name: "i2", Count: -3}},
			Labels:   map[string]int{"zeta": 1, "Alpha": 2, "alpha": 3, "<": 4},
			Raw:      json.RawMessage(`{"b" : [1, 2.50, "x<y"], "a":{}}`),
			Empty:    "not empty", Zero: 42,
			Nested:  map[string][]bool{"k": {true, false}, "e": {}},
			NilData: []byte("hi"), NilItems: []Inner{{Name: "n"}}, NilLabels: map[string]int{"b": 1},
		},
		{
			ID: "times", F64: 1e-7, F32: -0.5, When: time.Date(1999, 12, 31, 23, 59, 59, 123456789, time.UTC),
			Tags: []string{}, Data: []byte{}, Items: []Inner{}, Labels: map[string]int{}, Raw: json.RawMessage(`null`),
		},
	}
}

func recordCases() {
	fmt.Println("// {Go's Marshal, Go's MarshalIndent(v, \"\", \"  \")} of the records built by goldenRecords()")
	fmt.Println("inline const GoldenRecord kGoldenRecords[] = {")
	for _, r := range records() {
		fmt.Printf("    {%s,\n     %s},\n", cstr(marshal(r)), cstr(indent(r)))
	}
	fmt.Println("};")
}

func indentCases() {
	inputs := []string{
		`{}`, `[]`, `null`, `"x"`, `-1.5e-7`, `[[],{}]`, `[1,[2,[3,[]]]]`,
		`{"a":[1,2,{"b":null}],"c":{},"d":"\u003c"}`, `[{"k":{"k":{"k":true}}},false]`,
	}
	fmt.Println("// {compact text, Go's Indent(src, \"\", \"  \")}")
	fmt.Println("inline const GoldenIndent kGoldenIndents[] = {")
	for _, in := range inputs {
		var buf bytes.Buffer
		if err := json.Indent(&buf, []byte(in), "", "  "); err != nil {
			panic(err)
		}
		fmt.Printf("    {%s, %s},\n", cstr([]byte(in)), cstr(buf.Bytes()))
	}
	fmt.Println("};")
}

func lenientStringCases() {
	inputs := []string{
		`"\ud800"`, `"\udc00"`, `"\ud800\u0041"`, `"\ud800\ud800\udc00"`, `"\udc00\ud800"`,
		`"\ud83d\ude00"`, `"\uDBFF\uDFFF"`, `"x\ud800"`, "\"a\xffb\"", "\"\xed\xa0\x80\"",
		"\"\xe2\x82\"", "\"\xf0\x9f\x98\"", "\"\xc0\xaf\"", "\"ok \xe2\x82\xac\"", `"\u0000\/\b\f"`,
	}
	fmt.Println("// {JSON text, the string Go's Unmarshal reads from it, that string re-marshaled}")
	fmt.Println("inline const GoldenLenient kGoldenLenient[] = {")
	for _, in := range inputs {
		var s string
		if err := json.Unmarshal([]byte(in), &s); err != nil {
			panic(err)
		}
		fmt.Printf("    {%s, %s, %s},\n", cstr([]byte(in)), cstr([]byte(s)), cstr(marshal(s)))
	}
	fmt.Println("};")
}

func numberCases() {
	texts := []string{
		"0", "-0", "127", "128", "-128", "-129", "255", "256", "-1", "1.0", "1e2", "1.5",
		"9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
		"18446744073709551615", "18446744073709551616", "1e400", "-1e400", "1e-400", "3.4028235e38",
		"3.4028236e38", "3.5e38", "1e-46", "0.1", "123456789012345678901234567890",
	}
	type target struct {
		name string
		dec  func([]byte) (string, bool)
	}
	intT := func(bits int, signed bool) func([]byte) (string, bool) {
		return func(b []byte) (string, bool) {
			var err error
			var out string
			switch {
			case signed && bits == 8:
				var v int8
				err = json.Unmarshal(b, &v)
				out = strconv.FormatInt(int64(v), 10)
			case !signed && bits == 8:
				var v uint8
				err = json.Unmarshal(b, &v)
				out = strconv.FormatUint(uint64(v), 10)
			case signed:
				var v int64
				err = json.Unmarshal(b, &v)
				out = strconv.FormatInt(v, 10)
			default:
				var v uint64
				err = json.Unmarshal(b, &v)
				out = strconv.FormatUint(v, 10)
			}
			return out, err == nil
		}
	}
	targets := []target{
		{"int8", intT(8, true)}, {"uint8", intT(8, false)}, {"int64", intT(64, true)}, {"uint64", intT(64, false)},
		{"float32", func(b []byte) (string, bool) {
			var v float32
			err := json.Unmarshal(b, &v)
			return fmt.Sprintf("0x%016x", math.Float32bits(v)), err == nil
		}},
		{"float64", func(b []byte) (string, bool) {
			var v float64
			err := json.Unmarshal(b, &v)
			return fmt.Sprintf("0x%016x", math.Float64bits(v)), err == nil
		}},
	}
	fmt.Println("// {target type, number text, whether Go's Unmarshal accepts it, the value (integers in")
	fmt.Println("// decimal, floats as their bits)}")
	fmt.Println("inline const GoldenNumber kGoldenNumbers[] = {")
	for _, t := range targets {
		for _, text := range texts {
			v, ok := t.dec([]byte(text))
			if !ok {
				v = ""
			}
			fmt.Printf("    {%q, %q, %v, %q},\n", t.name, text, ok, v)
		}
	}
	fmt.Println("};")
}

// Declared the same way in json_golden_test.cpp.
type Fold struct {
	Kind  int    `json:"kind"`
	KIND  int    `json:"KIND"`
	Size  string `json:"size"`
	Inner Inner  `json:"inner"`
}

func foldCases() {
	inputs := []string{
		`{"Kind":1}`, `{"KIND":2}`, `{"kInD":3,"kind":4}`, `{"kind":4,"kInD":3}`, "{\"\u017fize\":\"long s\"}",
		"{\"\u212aind\":5}", `{"SIZE":"up","extra":{"deep":[1,2]},"inner":{"NAME":"n","Count":2,"x":0}}`,
		`{"size":"a","size":"b"}`, `{"kind":null,"size":null,"inner":null}`, `{"\u006bind":6}`,
	}
	fmt.Println("// {JSON text, Go's Marshal of what its Unmarshal read into Fold}")
	fmt.Println("inline const GoldenFold kGoldenFolds[] = {")
	for _, in := range inputs {
		f := Fold{Kind: -1, Size: "unset"}
		if err := json.Unmarshal([]byte(in), &f); err != nil {
			panic(err)
		}
		fmt.Printf("    {%s, %s},\n", cstr([]byte(in)), cstr(marshal(f)))
	}
	fmt.Println("};")
}

func main() {
	fmt.Println("// Generated by tests/json_golden/gen.go from Go's encoding/json; do not edit.")
	fmt.Printf("// %s\n\n", runtime.Version())
	stringCases()
	fmt.Println()
	floatCases()
	fmt.Println()
	recordCases()
	fmt.Println()
	indentCases()
	fmt.Println()
	lenientStringCases()
	fmt.Println()
	numberCases()
	fmt.Println()
	foldCases()
	if err := os.Stdout.Sync(); err != nil && !strings.Contains(err.Error(), "invalid") {
		fmt.Fprintln(os.Stderr, err)
	}
}
