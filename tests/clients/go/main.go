// A client of the forkserve suite written on Go's net/http, in two modes:
//
//	strict METHOD URL BODY: one request on a connection of its own, the answer
//	read with http.ReadResponse; prints one JSON object with the status, the
//	headers, the body, the bytes left over after the answer and whether the
//	answer said the connection closes.
//
//	pool URL REQUESTS WORKERS INDEX CLICKED: REQUESTS requests, alternating
//	GET / and POST /clicked, through one http.Client whose Transport keeps
//	connections, from WORKERS goroutines; an answer is right when it is a 200
//	with the bytes of the file INDEX or CLICKED. Prints one JSON object with
//	the failures.
//
//	post URL FILE length|chunked expect|plain: the bytes of FILE posted
//	through an http.Client, with a Content-Length or, as a reader of no
//	known length, chunked; with expect, the request says Expect:
//	100-continue and the Transport holds the body back until the server's
//	100 Continue (or its timeout). Prints one JSON object with the status,
//	the body and whether a 100 Continue came.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/http/httptrace"
	"net/url"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"
)

type strictResult struct {
	Status   int               `json:"status"`
	Headers  map[string]string `json:"headers"`
	Body     []byte            `json:"body"`
	Leftover int               `json:"leftover"`
	Closes   bool              `json:"closes"`
	Error    string            `json:"error,omitempty"`
}

func strict(method, target, body string) strictResult {
	var result strictResult
	parsed, err := url.Parse(target)
	if err != nil {
		result.Error = err.Error()
		return result
	}
	conn, err := net.DialTimeout("tcp", parsed.Host, 5*time.Second)
	if err != nil {
		result.Error = err.Error()
		return result
	}
	defer conn.Close()
	conn.SetDeadline(time.Now().Add(10 * time.Second))
	request, err := http.NewRequest(method, target, strings.NewReader(body))
	if err != nil {
		result.Error = err.Error()
		return result
	}
	if body == "" {
		request.Body = nil
	}
	if err := request.Write(conn); err != nil {
		result.Error = err.Error()
		return result
	}
	reader := bufio.NewReader(conn)
	response, err := http.ReadResponse(reader, request)
	if err != nil {
		result.Error = err.Error()
		return result
	}
	result.Status = response.StatusCode
	result.Headers = map[string]string{}
	for name := range response.Header {
		result.Headers[strings.ToLower(name)] = response.Header.Get(name)
	}
	// ReadResponse takes Connection: close out of the headers into Close.
	result.Closes = response.Close
	result.Body, err = io.ReadAll(response.Body)
	response.Body.Close()
	if err != nil {
		result.Error = err.Error()
		return result
	}
	// Whatever follows the answer up to the server's close is left over.
	rest, err := io.ReadAll(reader)
	result.Leftover = len(rest)
	if err != nil {
		result.Error = "after the answer: " + err.Error()
	}
	return result
}

type poolResult struct {
	Requests int            `json:"requests"`
	Failures int            `json:"failures"`
	Errors   map[string]int `json:"errors"`
}

func pool(base string, requests, workers int, index, clicked []byte) poolResult {
	client := &http.Client{
		Timeout:   10 * time.Second,
		Transport: &http.Transport{MaxIdleConnsPerHost: workers},
	}
	result := poolResult{Requests: requests, Errors: map[string]int{}}
	var mutex sync.Mutex
	fail := func(what string) {
		mutex.Lock()
		defer mutex.Unlock()
		result.Failures++
		result.Errors[what]++
	}
	want := map[bool][]byte{false: index, true: clicked}
	next := make(chan int)
	var done sync.WaitGroup
	for w := 0; w < workers; w++ {
		done.Add(1)
		go func() {
			defer done.Done()
			for i := range next {
				post := i%2 == 1
				var response *http.Response
				var err error
				if post {
					response, err = client.Post(base+"/clicked", "application/x-www-form-urlencoded",
						strings.NewReader("x=1"))
				} else {
					response, err = client.Get(base + "/")
				}
				if err != nil {
					fail(err.Error())
					continue
				}
				body, err := io.ReadAll(response.Body)
				response.Body.Close()
				if err != nil {
					fail(err.Error())
				} else if response.StatusCode != 200 || string(body) != string(want[post]) {
					fail(fmt.Sprintf("status %d, %d body bytes", response.StatusCode, len(body)))
				}
			}
		}()
	}
	for i := 0; i < requests; i++ {
		next <- i
	}
	close(next)
	done.Wait()
	return result
}

type postResult struct {
	Status         int    `json:"status"`
	Body           []byte `json:"body"`
	Got100Continue bool   `json:"got_100_continue"`
	Error          string `json:"error,omitempty"`
}

func post(target string, body []byte, chunked, expect bool) postResult {
	var result postResult
	// A 100 Continue that never comes costs this long before the body goes anyway.
	client := &http.Client{Timeout: 10 * time.Second, Transport: &http.Transport{
		DisableKeepAlives: true, ExpectContinueTimeout: 5 * time.Second}}
	var reader io.Reader = bytes.NewReader(body)
	if chunked {
		reader = struct{ io.Reader }{reader} // no Len(): the Transport sends it chunked
	}
	request, err := http.NewRequest("POST", target, reader)
	if err != nil {
		result.Error = err.Error()
		return result
	}
	request.Header.Set("Content-Type", "application/octet-stream")
	if expect {
		request.Header.Set("Expect", "100-continue")
	}
	trace := &httptrace.ClientTrace{Got100Continue: func() { result.Got100Continue = true }}
	request = request.WithContext(httptrace.WithClientTrace(request.Context(), trace))
	response, err := client.Do(request)
	if err != nil {
		result.Error = err.Error()
		return result
	}
	defer response.Body.Close()
	result.Status = response.StatusCode
	result.Body, err = io.ReadAll(response.Body)
	if err != nil {
		result.Error = err.Error()
	}
	return result
}

func main() {
	var result any
	switch {
	case len(os.Args) == 5 && os.Args[1] == "strict":
		result = strict(os.Args[2], os.Args[3], os.Args[4])
	case len(os.Args) == 7 && os.Args[1] == "pool":
		requests, err1 := strconv.Atoi(os.Args[3])
		workers, err2 := strconv.Atoi(os.Args[4])
		index, err3 := os.ReadFile(os.Args[5])
		clicked, err4 := os.ReadFile(os.Args[6])
		if err1 != nil || err2 != nil || err3 != nil || err4 != nil {
			fmt.Fprintln(os.Stderr, "pool: bad arguments")
			os.Exit(2)
		}
		result = pool(os.Args[2], requests, workers, index, clicked)
	case len(os.Args) == 6 && os.Args[1] == "post":
		body, err := os.ReadFile(os.Args[3])
		if err != nil {
			fmt.Fprintln(os.Stderr, "post:", err)
			os.Exit(2)
		}
		result = post(os.Args[2], body, os.Args[4] == "chunked", os.Args[5] == "expect")
	default:
		fmt.Fprintln(os.Stderr, "usage: client strict METHOD URL BODY | client pool URL REQUESTS WORKERS INDEX CLICKED | client post URL FILE length|chunked expect|plain")
		os.Exit(2)
	}
	out, _ := json.Marshal(result)
	fmt.Println(string(out))
}
